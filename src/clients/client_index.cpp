#include "clients/client_index.h"

#include <cstring>

namespace
{
constexpr size_t kMacWidth = sizeof(client_entry::mac);
static_assert((kClientIndexBuckets & (kClientIndexBuckets - 1)) == 0);

// Over the bytes strncmp compares: up to the terminator or the field's width.
uint32_t hash_of(const char *mac)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < kMacWidth && mac[i]; ++i)
        h = (h ^ static_cast<unsigned char>(mac[i])) * 16777619u;
    return h;
}
} // namespace

void client_mac_index_build(client_mac_index *ix, const client_entry *table,
                            client_slot_filter keep)
{
    ix->table = table;
    memset(ix->buckets, 0, sizeof ix->buckets);
    // Slots go in ascending, and a text already present stays: the lowest slot answers.
    for (int i = 0; i < kClientSlots; ++i) {
        if (!table[i].in_use || (keep && !keep(table[i])))
            continue;
        uint32_t b = hash_of(table[i].mac) & (kClientIndexBuckets - 1);
        while (ix->buckets[b] && strncmp(table[ix->buckets[b] - 1].mac, table[i].mac, kMacWidth))
            b = (b + 1) & (kClientIndexBuckets - 1);
        if (!ix->buckets[b])
            ix->buckets[b] = static_cast<uint16_t>(i + 1);
    }
}

int client_mac_index_find(const client_mac_index *ix, const char *mac)
{
    uint32_t b = hash_of(mac) & (kClientIndexBuckets - 1);
    for (; ix->buckets[b]; b = (b + 1) & (kClientIndexBuckets - 1)) {
        int slot = ix->buckets[b] - 1;
        if (strncmp(ix->table[slot].mac, mac, kMacWidth) == 0)
            return slot;
    }
    return -1;
}
