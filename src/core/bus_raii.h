// Owning wrappers for bus connections and message buffers.
#pragma once

#include <memory>

#include "blob/blob.h"
#include "bus/bus.h"

struct bus_context_deleter {
    void operator()(bus_context *ctx) const
    {
        if (ctx)
            bus_free(ctx);
    }
};
using bus_context_ptr = std::unique_ptr<bus_context, bus_context_deleter>;

// A blob buffer released on scope exit.
struct scoped_blob_buf {
    blob_buf buf{};
    scoped_blob_buf() = default;
    scoped_blob_buf(const scoped_blob_buf &) = delete;
    scoped_blob_buf &operator=(const scoped_blob_buf &) = delete;
    ~scoped_blob_buf() { blob_buf_free(&buf); }
};
