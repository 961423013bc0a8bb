// The DHCP server's leases: the lease table and the host name / client type lookup.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

// One lease as the table keeps it.
struct __attribute__((packed)) dhcp_lease {
    uint8_t mac[6];
    char name[32];       // host name, at most 31 characters, empty for a lease without one
    char ip[16];         // the IPv4 text as the file has it, at most 15 characters
    uint8_t client_type; // 0 to 7
};
static_assert(sizeof(dhcp_lease) == 55);
static_assert(std::is_trivially_copyable_v<dhcp_lease>);

// The records a caller allocates first, and the step the table grows by.
constexpr int kDhcpTableInitial = 64;
constexpr int kDhcpTableStep = 64;

// Set by a lookup that found no lease; only the client list update clears it.
extern int flag_unknown;
// The host name given to a client without a lease: "UNKNOWN".
extern const char *unknown_host;

// Reads "/tmp/udhcpd_br-lan.leases" into *table (capacity *capacity records, zeroed by the
// caller), growing both.  Returns the records stored; 0 also when the file cannot be opened;
// -2 when the table cannot be grown (the caller still frees *table).
int get_dhcp_table(dhcp_lease **table, int *capacity);
// The same over an open lease stream.
int read_dhcp_table(FILE *f, dhcp_lease **table, int *capacity);

// The first lease of mac among count records: its name into host (64 bytes, cleared first) and
// its client type into *client_type, result 1.  Without one: host "UNKNOWN", type 0,
// flag_unknown set, result 0.
int find_hostname_client_type_by_dhcp(const dhcp_lease *table, int count, const uint8_t mac[6],
                                      char *host, uint8_t *client_type);
