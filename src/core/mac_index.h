// Many lookups by MAC bytes into a list that stays as it is during a pass: the list's entries
// sorted once, each lookup giving the entry a linear first-match scan of the list gives.
#pragma once

#include <cstdint>
#include <vector>

class mac_index
{
  public:
    // Starts over; then add every entry in list order and seal.
    void clear() { rows_.clear(); }
    void add(const uint8_t mac[6], const void *item);
    void seal();
    // The first entry in list order whose MAC is mac, or null.
    const void *find(const uint8_t mac[6]) const;

  private:
    struct row {
        uint8_t mac[6];
        uint32_t order;
        const void *item;
    };
    std::vector<row> rows_;
};
