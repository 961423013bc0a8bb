#include "clients/client_index.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr size_t kMacWidth = sizeof(client_entry::mac);
} // namespace

void client_mac_index_build(client_mac_index *ix, const client_entry *table,
                            client_slot_filter keep)
{
    ix->table = table;
    ix->count = 0;
    for (int i = 0; i < kClientSlots; ++i)
        if (table[i].in_use && (!keep || keep(table[i])))
            ix->slots[ix->count++] = static_cast<uint16_t>(i);
    // Slots go in ascending, so a stable order keeps equal texts lowest slot first.
    std::stable_sort(ix->slots, ix->slots + ix->count, [table](uint16_t a, uint16_t b) {
        return strncmp(table[a].mac, table[b].mac, kMacWidth) < 0;
    });
}

int client_mac_index_find(const client_mac_index *ix, const char *mac)
{
    const client_entry *table = ix->table;
    const uint16_t *end = ix->slots + ix->count;
    const uint16_t *at = std::lower_bound(ix->slots, end, mac, [table](uint16_t s, const char *m) {
        return strncmp(table[s].mac, m, kMacWidth) < 0;
    });
    if (at == end || strncmp(table[*at].mac, mac, kMacWidth) != 0)
        return -1;
    return *at;
}
