// Many lookups by MAC bytes into a list that stays as it is during a pass: the list's entries
// hashed once, each lookup giving the entry a linear first-match scan of the list gives.
#pragma once

#include <cstdint>
#include <vector>

class mac_index
{
  public:
    // Starts over; then add every entry in list order and seal.
    void clear()
    {
        rows_.clear();
        buckets_.clear();
    }
    void add(const uint8_t mac[6], const void *item);
    void seal();
    // The first entry in list order whose MAC is mac, or null.
    const void *find(const uint8_t mac[6]) const;

  private:
    struct row {
        uint64_t key; // the six bytes as one number
        const void *item;
    };
    std::vector<row> rows_;         // in list order
    std::vector<uint32_t> buckets_; // row + 1 of the first entry with a key; 0 empty
};
