// Owning wrapper for a bus connection of the daemon's own (not the long-lived one).
#pragma once

#include <memory>

#include "bus/bus.h"

struct bus_context_deleter {
    void operator()(bus_context *ctx) const
    {
        if (ctx)
            bus_free(ctx);
    }
};
using bus_context_ptr = std::unique_ptr<bus_context, bus_context_deleter>;
