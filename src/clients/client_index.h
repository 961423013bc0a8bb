// A hashed view of one client table by MAC text, for a pass that looks up every client of
// another table: each lookup gives the slot the linear first-match scan gives, at once.
#pragma once

#include <cstdint>

#include "clients/client_entry.h"

inline constexpr int kClientIndexBuckets = 2 * kClientSlots; // a power of two, half full at most

struct client_mac_index {
    const client_entry *table;
    uint16_t buckets[kClientIndexBuckets]; // slot + 1 of the first slot with a text; 0 empty
};

// Which slots a lookup may find; null takes every in-use slot.
using client_slot_filter = bool (*)(const client_entry &);

// Indexes the in-use slots of table that keep accepts.  The index answers for the table as it
// was: a pass that changes in_use or a mac of the table must build it again.
void client_mac_index_build(client_mac_index *ix, const client_entry *table,
                            client_slot_filter keep);
// The lowest indexed slot whose mac text equals mac's (compared as strncmp over the field's
// width), or -1.
int client_mac_index_find(const client_mac_index *ix, const char *mac);
