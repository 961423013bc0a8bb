// A receive buffer for a stream of frames: bytes are read straight into its free end and taken
// from an offset at its front, so neither a read nor a frame costs a pass over the whole buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct bus_rx {
    std::unique_ptr<uint8_t[]> buf; // left uninitialised: every byte read is written first
    size_t cap = 0;
    size_t start = 0; // first byte not yet taken
    size_t end = 0;   // one past the last byte read
};

inline const uint8_t *bus_rx_data(const bus_rx *rx)
{
    return rx->buf.get() + rx->start;
}

inline size_t bus_rx_len(const bus_rx *rx)
{
    return rx->end - rx->start;
}

// Room for at least want more bytes at the end; *room gets how much there is.  The bytes still
// held move to the front first when that makes the room.  Throws std::bad_alloc.
uint8_t *bus_rx_space(bus_rx *rx, size_t want, size_t *room);
// Counts n bytes just written into the room as read.
void bus_rx_commit(bus_rx *rx, size_t n);
// Appends a copy of len bytes.  Throws std::bad_alloc.
void bus_rx_append(bus_rx *rx, const uint8_t *data, size_t len);
// Takes n bytes off the front.
void bus_rx_consume(bus_rx *rx, size_t n);
// Once everything is taken: starts from the front again, and lets go of a buffer larger than
// keep_cap so that one large message does not pin its memory for the rest of the connection.
void bus_rx_settle(bus_rx *rx, size_t keep_cap);
