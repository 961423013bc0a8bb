// Fuzzes the client library's handling of what a broker sends: framing, replies to pending
// requests, calls to published objects and events.
#include "bus/bus_internal.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const blobmsg_policy policy[] = {{"msg", BLOBMSG_TYPE_STRING}};

int m_reply(bus_context *ctx, bus_object *, bus_request_data *req, const char *,
            const blob_attr *msg)
{
    // Read the body as a handler would, but answer small: the harness drains the socket only
    // between frames.
    blob_attr *tb[1];
    blobmsg_parse_attr(policy, 1, tb, msg);
    bus_send_reply(ctx, req, nullptr);
    return -1;
}

int m_defer(bus_context *ctx, bus_object *, bus_request_data *req, const char *, const blob_attr *)
{
    bus_request_data later;
    bus_defer_request(ctx, req, &later);
    bus_complete_deferred_request(ctx, &later, 0);
    return 0;
}

// Stands in for an event listener: a catch-all method, as event objects have.
int m_event(bus_context *, bus_object *, bus_request_data *, const char *, const blob_attr *msg)
{
    blob_attr *tb[1];
    blobmsg_parse_attr(policy, 1, tb, msg);
    return 0;
}
void on_data(bus_request *, int, const blob_attr *) {}
void on_done(bus_request *, int) {}

const bus_method methods[] = {{"m", m_reply, policy, 1}, {"d", m_defer, nullptr, 0}};
const bus_method event_methods[] = {{nullptr, m_event, nullptr, 0}};

void drain(int fd)
{
    char buf[65536];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        return 0;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    bus_context *ctx = bus_context_new(sv[0], 0x12345678);
    if (!ctx) {
        close(sv[0]);
        close(sv[1]);
        return 0;
    }
    // Fixed ids so the seed corpus can address them.
    bus_object obj{"tobj", 0x32123972, nullptr, methods, 2, nullptr};
    bus_object listener{nullptr, 0x3f07c0db, nullptr, event_methods, 1, nullptr};
    ctx->objects[obj.id] = &obj;
    ctx->objects[listener.id] = &listener;
    bus_request req;
    req.data_cb = on_data;
    req.complete_cb = on_done;
    bus_invoke_async(ctx, 0xdeadbeef, "m", nullptr, &req, 0);
    drain(sv[1]);

    // Frame by frame, draining what the library answers so its socket never fills.
    size_t off = 0;
    while (off < size) {
        size_t n = size - off < 4096 ? size - off : 4096;
        bool ok = bus_handle_bytes(ctx, data + off, n);
        drain(sv[1]);
        if (!ok)
            break;
        off += n;
    }
    bus_abort_request(ctx, &req);
    bus_free(ctx);
    close(sv[1]);
    return 0;
}
