// Building a bus object's method table as data: every handler guarded against exceptions.
#pragma once

#include "bus/bus.h"
#include "core/run_limit.h"
#include "log/log.h"

namespace method_table
{
// A handler never lets an exception reach the bus library's dispatch.  Each call is one pass
// of the time limits: a tool that hangs costs the caller one limit, however often it is asked.
template <bus_handler_t H>
int guarded(bus_context *ctx, bus_object *obj, bus_request_data *req, const char *method,
            const blob_attr *msg)
{
    run_pass pass;
    try {
        return H(ctx, obj, req, method, msg);
    } catch (...) {
        log_caught_exception(method);
        return BUS_STATUS_UNKNOWN_ERROR;
    }
}

template <bus_handler_t H> constexpr bus_method method(const char *name)
{
    return bus_method{name, guarded<H>, nullptr, 0};
}

template <bus_handler_t H, size_t N>
constexpr bus_method method(const char *name, const blobmsg_policy (&policy)[N])
{
    return bus_method{name, guarded<H>, policy, static_cast<int>(N)};
}
} // namespace method_table
