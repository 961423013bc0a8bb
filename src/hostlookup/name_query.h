// Asking a client for its name: a NetBIOS node status query sent to the client, then an mDNS
// reverse (PTR) query to the mDNS group; and the wire forms of both.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/text_utf8.h"

// (address text, name in/out, wait in ms) -> name length or 0.  The name is a heap text owned
// by the caller (null or allocated before); a query that finds a name resizes it to the length
// + 1 and fills it.  The caller frees it.
using host_query_fn = int (*)(const char *ip, char **name, int wait_ms);

struct host_protocol {
    uint32_t id;           // 1 NetBIOS, 2 mDNS
    uint64_t base_timeout; // ms; attempt k waits base_timeout / k
    host_query_fn ipv4_query;
    host_query_fn ipv6_query; // null: no IPv6 form
    host_protocol *next;
};

// protocol_head is a sentinel whose next is the NetBIOS record (protocol_windows), followed by
// the mDNS record (protocol_linux, also protocol_tail).  Built once, never freed, so cache
// entries may point at the records.  All null until initProtocolList.
extern host_protocol *protocol_head;
extern host_protocol *protocol_windows;
extern host_protocol *protocol_linux;
extern host_protocol *protocol_tail;

// Transaction counters: a query steps its counter on modulo 0x6000; both start at 1.  An mDNS
// query uses the id 0x1000 + counter (ids run 0x1000..0x6FFF and wrap); a NetBIOS query takes
// an unpredictable id, so NetBiosNum only counts the queries.
extern uint16_t NetBiosNum;
extern uint16_t mDNSNum;

// The code page NetBIOS names are decoded from (package "lanroster", section "names", option
// "netbios_codepage"; CP850 when unset or unknown).
extern oem_codepage netbios_codepage;
// Reads it; an unknown page is reported once and the default kept.
void netbios_codepage_from_uci();

void initProtocolList();

// Tries *preferred first (when given), then the other protocols in list order; on success
// *preferred becomes the protocol that answered.  preferred may be null.  Name length or 0.
int getHostname(const char *ip, char **name, host_protocol **preferred);
// Two attempts with the protocol's waits.  Name length or 0.
int general_get_host_by_protocol(const char *ip, char **name, host_protocol *protocol);
int windows_ipv4_protocol(const char *ip, char **name, int wait_ms);
int linux_ipv4_protocol(const char *ip, char **name, int wait_ms);

// ---- Wire forms (also used by the tests and fuzz targets)

constexpr size_t kNameReplyArea = 1024;   // the most of a reply that is read
constexpr size_t kNetbiosRequestLen = 50; // the node status request
constexpr size_t kNetbiosNameField = 16;  // a name in the node name table
constexpr size_t kNetbiosNameText = 48;   // such a name as UTF-8: at most 3 bytes a character
constexpr size_t kMdnsRequestMax = 46;    // the PTR request for 255.255.255.255
constexpr size_t kHostNameMax = 255;      // the longest name a query returns (one label)

// The wildcard node status request with the given transaction id.
void netbios_status_request(uint16_t id, uint8_t out[kNetbiosRequestLen]);
// The first name of a node status reply of len received bytes, decoded from netbios_codepage
// into out (UTF-8, NUL-terminated); its length, or 0 when the reply is dropped or the name is
// empty.
int netbios_status_reply_name(const uint8_t *reply, size_t len, uint16_t id,
                              char out[kNetbiosNameText + 1]);

// The PTR request for the dotted IPv4 address ip: its length (labels_len + 30), with
// *labels_len the bytes of its address labels; 0 when ip is not a dotted IPv4 address.
size_t mdns_ptr_request(const char *ip, uint16_t id, uint8_t out[kMdnsRequestMax],
                        size_t *labels_len);
// The first label of the PTR target in a reply of len received bytes to that request, into out
// (valid UTF-8, NUL-terminated, cut at a NUL byte); its length, or 0 when the reply is dropped.
int mdns_ptr_reply_name(const uint8_t *reply, size_t len, uint16_t id, size_t labels_len,
                        char out[kHostNameMax + 1]);
