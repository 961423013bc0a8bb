// One snapshot of the kernel neighbour table as raw route-netlink dump messages.
#pragma once

#include <cstddef>
#include <cstdint>

// Sends an RTM_GETNEIGH dump request and appends every datagram of the reply to *buf, growing it
// (realloc, 8192 bytes a step, *capacity raised to match).  Returns the bytes placed in *buf, or
// -1.  The caller frees *buf in every case; neigh_dump_buffer below does that.
int get_neigh_table(uint8_t **buf, int *capacity);

// Owns the caller's side of get_neigh_table: the zeroed initial buffer, its capacity and the
// bytes of the last dump.
class neigh_dump_buffer
{
  public:
    static constexpr int kInitialCapacity = 16384;

    neigh_dump_buffer() = default;
    neigh_dump_buffer(const neigh_dump_buffer &) = delete;
    neigh_dump_buffer &operator=(const neigh_dump_buffer &) = delete;
    ~neigh_dump_buffer();

    // Allocates the zeroed initial buffer; false when that fails.
    bool allocate();
    // Runs one dump into the buffer; the result of get_neigh_table.
    int dump();

    const uint8_t *data() const { return data_; }
    size_t used() const { return used_ > 0 ? static_cast<size_t>(used_) : 0; }
    int capacity() const { return capacity_; }

  private:
    uint8_t *data_ = nullptr;
    int capacity_ = 0;
    int used_ = -1;
};
