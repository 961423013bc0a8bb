// The merged view of the node's clients: one record per client from the client tables, the
// neighbour table's IPv6 entries, the host-name cache, the vendor table and the history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "clients/client_entry.h"
#include "legacy/neigh_walk.h"
#include "roster/history.h"
#include "roster/oui_table.h"

struct roster_client {
    char mac[18]; // "AA-BB-CC-DD-EE-FF"
    uint8_t mac_bytes[6];
    char ipv4[16];
    uint8_t ipv6_count;
    uint8_t ipv6[kNeighIpv6PerMac][16]; // network byte order, ascending
    char hostname[kHistoryNameMax + 1];
    char hostname_source[8]; // "dhcp", "netbios", "mdns", "cache" or ""
    char vendor[kOuiNameMax + 1];
    uint8_t random_mac; // the locally administered bit
    char wire_type[16];
    char band[8]; // "2.4G", "5G", "6G" or ""
    uint8_t signal_level;
    char network[8];     // "main", "guest" or "iot"
    char node[128];      // device_id of the mesh node the client hangs off
    char port[16];       // its interface there, "" when that node does not tell
    uint8_t behind_node; // seen only on a port that leads to another mesh node
    uint8_t online;
    int64_t first_seen;
    int64_t last_seen;
    int64_t online_since; // 0 while offline
    // online_since on the monotonic clock: carried from view to view and turned into wall time
    // at each build, so a step of the date moves it along.
    int64_t online_since_mono;
};
static_assert(std::is_trivially_copyable_v<roster_client>);

// Sorted by mac, no MAC twice.
struct roster_view {
    int count;
    roster_client clients[kClientSlots];
};

// The view as the last check cycle left it; what "lanroster.clients" answers from.
extern roster_view roster_clients;

struct roster_view_inputs {
    const client_entry *table; // kClientSlots slots
    // true: is_online tells who is online (the main AP's merged table); false: every entry in
    // use is (a range extender's own list).
    bool table_tells_online;
    const neigh_ipv6_entry *ipv6; // sorted by MAC
    size_t ipv6_count;
    const roster_view *previous; // for online_since; may be null
    history_table *history;      // every online client is recorded in it
    int64_t now;                 // wall-clock seconds
    int64_t now_mono;            // the same moment in monotonic seconds
    // The MACs the neighbour table holds a reachable entry for (lately answered, not only
    // remembered); null when no dump was had.  A MAC seen only behind another node's uplink is a
    // client only while it answers.
    const mac_index *answering;
    // True when events since the client's last sighting tell it has gone although the tables
    // still hold it (they keep a client for their own grace); may be null.
    bool (*held_offline)(const roster_client &c);
};

// Builds out from the inputs; sets history_dirty when the history was touched.
void roster_view_build(const roster_view_inputs &in, roster_view &out);
// to holds from's clients: the count and that many records, copied whole.  The slots past the
// count are left as they were; they are no clients, and nothing reads them.
void roster_view_copy(roster_view &to, const roster_view &from);
// The client of mac in view, or null.
const roster_client *roster_view_find(const roster_view &view, const uint8_t mac[6]);
// "main", "guest" or "iot" for a network type code.
const char *roster_network_text(int network_type);
// "2.4G", "5G" or "6G" for a connection type ("band2_4", ...), "" for any other.
const char *roster_band_text(const char *connection_type);
// Strict MAC text: six pairs of hexadecimal digits joined by ':' or '-' (17 characters).
bool roster_mac_parse(const char *text, uint8_t out[6]);
