#include "clients/client_entry.h"

#include <cstring>

client_entry myself_client_list[kClientSlots];
client_entry cur_client_list[kClientSlots];
client_entry last_client_list[kClientSlots];
uint8_t client_table_dirty = 0;
int32_t max_disconnect_counter_int = kMaxDisconnectCounterDefault;

bool set_max_disconnect_counter(int32_t value)
{
    // Read as unsigned, a negative number lies far above the limit.
    uint32_t v = static_cast<uint32_t>(value);
    if (v < 1 || v > static_cast<uint32_t>(kMaxDisconnectCounterLimit))
        return false;
    max_disconnect_counter_int = value;
    return true;
}

int client_table_extent(const client_entry *table)
{
    static const client_entry kUnused{};
    int n = kClientSlots;
    while (n > 0 && memcmp(&table[n - 1], &kUnused, sizeof kUnused) == 0)
        --n;
    return n;
}

void client_table_copy(client_entry *to, const client_entry *from)
{
    if (to == from)
        return;
    int used = client_table_extent(from);
    int stale = client_table_extent(to);
    memcpy(to, from, sizeof *to * static_cast<size_t>(used));
    if (stale > used)
        memset(to + used, 0, sizeof *to * static_cast<size_t>(stale - used));
}

void client_table_clear(client_entry *table)
{
    memset(table, 0, sizeof *table * static_cast<size_t>(client_table_extent(table)));
}

int client_table_find_free(const client_entry *table, int n)
{
    if (!table)
        return -1;
    // The second bound keeps an n above the table size inside the array; an n of 0 or less yields
    // -1.
    for (int i = 0; i < n && i < kClientSlots; ++i)
        if (table[i].in_use == 0)
            return i;
    return -1;
}

int client_table_find_mac(const client_entry *entry, const client_entry *table)
{
    if (!entry || !table)
        return -1;
    for (int i = 0; i < kClientSlots; ++i)
        if (table[i].in_use && strncmp(table[i].mac, entry->mac, sizeof entry->mac) == 0)
            return i;
    return -1;
}
