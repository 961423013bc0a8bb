/*
 * Hashes MAC addresses into an open-addressing table of row numbers, stepping to the next bucket
 * on a collision. The order is clear, add for each entry, seal, then find; a row added after seal
 * is not found until seal runs again. Items are kept as bare pointers, so they must outlive the
 * lookups.
 */
#include "core/mac_index.h"

#include <cstddef>

#include "core/mac_text.h"

namespace
{
size_t bucket_of(uint64_t key, size_t mask)
{
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}
} // namespace

void mac_index::add(const uint8_t mac[6], const void *item)
{
    rows_.push_back({mac_bytes_to_number(mac), item});
}

void mac_index::seal()
{
    size_t n = 16;
    // The size stays a power of two so that n - 1 works as a mask, and at least half the buckets
    // stay empty, which ends each probe. Nine rows give 32 buckets.
    while (n < 2 * rows_.size())
        n *= 2;
    buckets_.assign(n, 0);
    // Rows go in list order, and a key already present stays: the first entry answers.
    for (size_t r = 0; r < rows_.size(); ++r) {
        size_t b = bucket_of(rows_[r].key, n - 1);
        while (buckets_[b] && rows_[buckets_[b] - 1].key != rows_[r].key)
            b = (b + 1) & (n - 1);
        if (!buckets_[b])
            buckets_[b] = static_cast<uint32_t>(r + 1);
    }
}

const void *mac_index::find(const uint8_t mac[6]) const
{
    if (buckets_.empty())
        return nullptr;
    uint64_t key = mac_bytes_to_number(mac);
    size_t mask = buckets_.size() - 1;
    for (size_t b = bucket_of(key, mask); buckets_[b]; b = (b + 1) & mask)
        if (rows_[buckets_[b] - 1].key == key)
            return rows_[buckets_[b] - 1].item;
    return nullptr;
}
