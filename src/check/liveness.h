// Neighbour liveness of the main AP's check cycle: which clients of cur_client_list are still on
// the LAN, with their current address and host name, and the range extenders' clients that
// vanished together with their extender's whole list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "clients/client_entry.h" // client_table_dirty

// One accepted neighbour of the last good dump: the raw link-layer address and the IPv4 address
// as dotted text.
struct neigh_client {
    uint8_t mac[6];
    char ip[16];
};
static_assert(std::is_trivially_copyable_v<neigh_client>);

// The neighbour client list: a heap array of neigh_client_num records, null and 0 when empty.
// Rebuilt by get_neigh_table_period; kept as it was when a rebuild cannot take place.
extern neigh_client *neigh_client_list;
extern int neigh_client_num;

// Set when a client of cur_client_list was missing from the legacy list; the next
// _update_cur_client_list then starts with a legacy update pass.  Cleared after a pass in which
// every client was found.
extern uint8_t legacy_refresh_pending;
// Set while the client in hand shows a different address in the neighbour client list.
extern uint8_t ip_changed;

// Rebuilds the neighbour client list from a fresh neighbour dump (the LAN subnet's IPv4
// neighbours with a link-layer address, mesh nodes left out).
void get_neigh_table_period();
// Frees the neighbour client list (count 0, array null).
void clear_neigh_client_list();
// Appends the accepted neighbours of len dump bytes at buf to the neighbour client list.
void fill_neigh_client_list(const uint8_t *buf, size_t len);

// One pass over cur_client_list: is_online, ip and hostname from the legacy list; with the
// AP-mode flag clear also in_neigh from the neighbour client list.
void _update_cur_client_list();
// Pings the address of every device line of "/proc/client-type/devices", so that the kernel's
// neighbour entries of known devices are fresh for the legacy pass.
void update_arp_table_by_device_info();

// Puts back the clients of last_client_list that vanished with their whole extender's list,
// online when the neighbour table still shows their MAC.  Runs after _update_cur_client_list,
// while last_client_list still holds the previous cycle.
void fill_missed_re_client_list();
