// Neighbour dump walker over arbitrary bytes: the first byte picks the walk variant, the rest
// is the dump.  Every field of every yielded record is read so a stray read shows up.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "legacy/neigh_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t sel = data[0];
    neigh_walk_opts opts;
    opts.families = (sel & 1) ? neigh_families::inet_inet6 : neigh_families::inet;
    opts.need_dst = !(sel & 2);
    opts.need_lladdr = !(sel & 4);
    opts.pick = (sel & 8) ? neigh_attr_pick::first : neigh_attr_pick::last;
    // An exact-size copy, so reading one byte past the dump is caught.
    std::vector<uint8_t> dump(data + 1, data + size);
    volatile uint32_t sink = 0;
    neigh_walk(dump.data(), dump.size(), opts, [&](const neigh_record &r) {
        uint32_t h = r.family + r.state + static_cast<uint32_t>(r.ifindex) + r.flags + r.type;
        for (size_t i = 0; i < r.dst_len && i < sizeof r.dst; ++i)
            h += r.dst[i];
        for (uint8_t b : r.lladdr)
            h += b;
        if (r.has_dst)
            h += r.dst_ipv4();
        sink = sink + h;
        return (sel & 16) == 0 || (h & 1) == 0;
    });
    return 0;
}
