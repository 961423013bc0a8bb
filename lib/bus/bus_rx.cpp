/*
 * Keeps the unread bytes of a stream between start and end in one block. A reader asks for space,
 * writes into it and commits what arrived, then consumes frames from the front and settles the
 * empty buffer. Held bytes slide to the front before the block is allowed to grow.
 */
#include "bus/bus_rx.h"

#include <cstring>

uint8_t *bus_rx_space(bus_rx *rx, size_t want, size_t *room)
{
    if (rx->cap - rx->end < want && rx->start > 0) {
        size_t held = bus_rx_len(rx);
        memmove(rx->buf.get(), rx->buf.get() + rx->start, held);
        rx->start = 0;
        rx->end = held;
    }
    if (rx->cap - rx->end < want) {
        // With cap 4096, end 3000 and want 5000, one doubling to 8192 leaves 5192 free, which is
        // enough.
        size_t cap = rx->cap ? rx->cap : (want > 4096 ? want : 4096);
        while (cap - rx->end < want)
            cap *= 2;
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
        if (rx->end > rx->start)
            memcpy(bigger.get(), rx->buf.get() + rx->start, bus_rx_len(rx));
        rx->end -= rx->start;
        rx->start = 0;
        rx->buf = std::move(bigger);
        rx->cap = cap;
    }
    *room = rx->cap - rx->end;
    return rx->buf.get() + rx->end;
}

void bus_rx_commit(bus_rx *rx, size_t n)
{
    rx->end += n;
}

void bus_rx_append(bus_rx *rx, const uint8_t *data, size_t len)
{
    if (len == 0)
        return;
    size_t room;
    uint8_t *p = bus_rx_space(rx, len, &room);
    memcpy(p, data, len);
    bus_rx_commit(rx, len);
}

void bus_rx_consume(bus_rx *rx, size_t n)
{
    rx->start += n;
}

void bus_rx_settle(bus_rx *rx, size_t keep_cap)
{
    if (rx->start != rx->end)
        return;
    rx->start = rx->end = 0;
    if (rx->cap > keep_cap) {
        rx->buf.reset();
        rx->cap = 0;
    }
}
