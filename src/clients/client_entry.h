// The client record of the check cycle and the 512-slot tables built from it.
#pragma once

#include <cstdint>
#include <type_traits>

struct client_entry {
    uint8_t in_use;
    uint8_t is_online;
    uint8_t in_neigh;
    char hostname[32];
    char ip[16];
    char mac[18];
    uint8_t is_guest;
    uint8_t is_static;
    char wire_type[16];
    int32_t disconnect_counter;
    char connection_type[16];
    char device_id[128];
    uint8_t signal_level_2g;
    uint8_t signal_level_5g;
    uint8_t signal_level_6g;
    int8_t client_type;
    int8_t network_type;
    int8_t source_type;
};
static_assert(std::is_trivially_copyable_v<client_entry>);

inline constexpr int kClientSlots = 512;

extern client_entry myself_client_list[kClientSlots];
extern client_entry cur_client_list[kClientSlots];
extern client_entry last_client_list[kClientSlots];

// Set when the client table file must be rewritten (a changed address, the online pass); the
// main AP's check cycle writes the file and clears it.
extern uint8_t client_table_dirty;

// Missed cycles after which a wireless client counts as disconnected (wired clients: 2);
// kMaxDisconnectCounterDefault at start, 1 to kMaxDisconnectCounterLimit when set over the bus.
extern int32_t max_disconnect_counter_int;
inline constexpr int32_t kMaxDisconnectCounterDefault = 16;
inline constexpr int32_t kMaxDisconnectCounterLimit = 30;
// Stores value when it lies from 1 to kMaxDisconnectCounterLimit and returns true; anything
// else (negative numbers included) leaves the setting alone and returns false.
bool set_max_disconnect_counter(int32_t value);

// One past the last slot of table that holds any byte other than zero: every slot from there on
// is all zero bytes.  Tables are copied and cleared up to it, so the slots no client ever used
// are never written and their pages never become resident.
int client_table_extent(const client_entry *table);
// to becomes a byte-for-byte copy of from, all kClientSlots slots, as a memcpy of the whole
// table would make it; only the slots either table has used are touched.
void client_table_copy(client_entry *to, const client_entry *from);
// Every slot of table all zero bytes, as a memset of the whole table; only the slots used are
// touched.
void client_table_clear(client_entry *table);

// The first of the first n slots whose in_use is 0, or -1 when all n are taken.  Changes nothing.
int client_table_find_free(const client_entry *table, int n);
// The first in-use slot whose mac text equals entry's byte for byte (case and separator count),
// or -1.  Examines all 512 slots.
int client_table_find_mac(const client_entry *entry, const client_entry *table);
