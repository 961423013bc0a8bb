// Small helpers the bus tests share: a message body built from JSON, and serving the event loop
// until a condition holds.
#pragma once

#include "blob/blobmsg_json.h"
#include "bus_test_env.h"
#include "loop/loop.h"

// A blobmsg body, from JSON text when given.
struct bus_test_body {
    scoped_blob_buf owned;
    blob_buf &b = owned.buf;
    explicit bus_test_body(const char *json = nullptr)
    {
        if (json)
            blobmsg_add_json_from_string(&b, json);
    }
    const blob_attr *head() { return blob_head(&b); }
};

// Serves the loop until done() holds (true) or timeout_ms passes (false).
template <typename F> bool bus_test_drive(F done, int timeout_ms)
{
    int64_t end = bus_test_now_ms() + timeout_ms;
    while (!done()) {
        if (bus_test_now_ms() > end)
            return false;
        loop_run_once(10);
    }
    return true;
}
