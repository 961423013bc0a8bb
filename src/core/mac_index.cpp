#include "core/mac_index.h"

#include <algorithm>
#include <cstring>

namespace
{
template <typename R> bool mac_before(const R &a, const R &b)
{
    int c = memcmp(a.mac, b.mac, 6);
    return c < 0 || (c == 0 && a.order < b.order);
}
} // namespace

void mac_index::add(const uint8_t mac[6], const void *item)
{
    row r{};
    memcpy(r.mac, mac, 6);
    r.order = static_cast<uint32_t>(rows_.size());
    r.item = item;
    rows_.push_back(r);
}

void mac_index::seal()
{
    std::sort(rows_.begin(), rows_.end(), mac_before<row>);
}

const void *mac_index::find(const uint8_t mac[6]) const
{
    auto at = std::lower_bound(rows_.begin(), rows_.end(), mac, [](const row &r, const uint8_t *m) {
        return memcmp(r.mac, m, 6) < 0;
    });
    return at != rows_.end() && memcmp(at->mac, mac, 6) == 0 ? at->item : nullptr;
}
