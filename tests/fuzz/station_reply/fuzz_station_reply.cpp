// The driver's station reply walker over arbitrary bytes: the first byte picks how many samples
// the caller takes (1 to 256), the rest is the reply.  Every sample is read so a stray write
// shows up, and the count must stay within the caller's array.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sources/signal_levels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int max = data[0] + 1;
    // Exact-size copies, so one byte read past the reply or written past the array is caught.
    std::vector<uint8_t> reply(data + 1, data + size);
    std::vector<station_sample> out(static_cast<size_t>(max));
    int n =
        station_reply_walk(reply.empty() ? nullptr : reply.data(), reply.size(), out.data(), max);
    if (n < 0 || n > max || (reply.size() <= kStationRecordMin && n != 0))
        abort();
    volatile uint32_t sink = 0;
    for (int i = 0; i < n; ++i) {
        uint32_t h = static_cast<uint16_t>(out[static_cast<size_t>(i)].signal);
        for (uint8_t b : out[static_cast<size_t>(i)].mac)
            h += b;
        sink = sink + h;
    }
    return 0;
}
