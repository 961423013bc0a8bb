// The legacy client list: rebuilt on demand from the neighbour table, leases, association list
// and bridge tables, with host names from the cache, the leases or the clients themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/mac_index.h"

struct client_node {
    char hostname[64];
    uint32_t ip; // network byte order
    uint8_t mac[6];
    uint8_t wire_type;   // 0 unknown, 1 2.4 GHz, 2 5 GHz, 3 wired, 4 wireless, band unknown
    uint8_t guest;       // 0 unknown, 1 guest network, 2 main network
    uint8_t client_type; // from the lease, 0 to 7
    uint8_t net_class;   // 0 main, 1 guest, 2 IoT; before next, in the padding the bytes
                         // above leave (a node of 88 bytes instead of 96, one for each client)
    client_node *next;
};
static_assert(std::is_trivially_copyable_v<client_node>);

extern client_node *client_head;
extern client_node *client_tail;

// Empties the list (start-up, and before a pass builds it again).
void client_list_reset();
// Throws the list away and builds it again; the number of nodes, or -1 when a source could not
// be read (the old list is then kept as it was).
int update_client_list();
// The first node whose MAC equals the MAC text (hexadecimal digits, any separators), or null.
client_node *find_client_by_mac(const char *mac_text);
// The same lookups for a pass that makes many while the list stays as it is: index_client_list
// fills ix from the list as it is now (again after every rebuild), find_indexed_client then gives
// the node find_client_by_mac gives.
void index_client_list(mac_index *ix);
const client_node *find_indexed_client(const mac_index &ix, const char *mac_text);
// The first node with this address (network byte order), or null.
client_node *find_client_by_ip(uint32_t ip);
// Reads "lan_ip" of "/tmp/runtime_ip_info_lan" into lanIP.
void load_lan_ip();
// 1 when the dotted texts agree in their leading prefix_len bits (0 compares all 32), else 0;
// 0 also when either is absent.
int same_subnet(const char *a, const char *b, int32_t prefix_len);
