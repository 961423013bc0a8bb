// Requests and waits: the pending-request list, matching replies, timeouts, synchronous waits,
// lookups and calls.
#include "bus/bus_internal.h"

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <poll.h>

namespace
{

// Works only for a timer embedded in a bus_request: the callback gets the timer's address, and the
// request starts offsetof bytes before it.
bus_request *req_of_timer(loop_timeout *t)
{
    return reinterpret_cast<bus_request *>(reinterpret_cast<char *>(t) -
                                           offsetof(bus_request, timer));
}

// New requests go in at the head, so next leads to older ones and prev to newer ones.
// bus_find_request relies on this order.
void link_request(bus_context *ctx, bus_request *req)
{
    req->prev = nullptr;
    req->next = ctx->requests;
    if (ctx->requests)
        ctx->requests->prev = req;
    else
        ctx->oldest_request = req;
    ctx->requests = req;
    req->pending = true;
}

void request_timeout(loop_timeout *t)
{
    bus_request *req = req_of_timer(t);
    if (req->ctx)
        bus_complete_request(req->ctx, req, BUS_STATUS_TIMEOUT);
}

void internal_msg(bus_request *req, const bus_msg_attrs &a)
{
    // Valid only while req is the first member of bus_internal_request, since both then share one
    // address.
    bus_internal_request *ir = reinterpret_cast<bus_internal_request *>(req);
    if (ir->on_data)
        ir->on_data(ir, a);
}

void lookup_data(bus_internal_request *ir, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID] || !a.tb[BUS_ATTR_OBJPATH] || !a.tb[BUS_ATTR_OBJTYPE])
        return;
    bus_object_data d{};
    d.id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    d.type_id = bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]);
    d.path = bus_attr_str(a.tb[BUS_ATTR_OBJPATH]);
    d.signature = a.tb[BUS_ATTR_SIGNATURE];
    auto cb = reinterpret_cast<bus_lookup_handler_t>(ir->arg2);
    if (cb)
        cb(ir->req.ctx, &d, ir->arg);
}

// Runs once per object reported, so with several matches the last id stays.
void lookup_id_cb(bus_context *, const bus_object_data *obj, void *priv)
{
    *static_cast<uint32_t *>(priv) = obj->id;
}

} // namespace

int64_t bus_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint16_t bus_next_seq(bus_context *ctx)
{
    // Counts in step with the 16-bit number but runs on past its wrap, which lets bus_find_request
    // notice that two pending requests may share a number.
    ctx->seq_serial++;
    return ++ctx->request_seq;
}

void bus_unlink_request(bus_context *ctx, bus_request *req)
{
    if (!req->pending)
        return;
    if (req->prev)
        req->prev->next = req->next;
    else
        ctx->requests = req->next;
    if (req->next)
        req->next->prev = req->prev;
    else
        ctx->oldest_request = req->prev;
    req->prev = req->next = nullptr;
    req->pending = false;
    loop_timeout_cancel(&req->timer);
}

// Unlinking comes first so that the callback may start the same request again: bus_invoke_async
// refuses one that is still pending. Nothing here touches the request after the callback.
void bus_complete_request(bus_context *ctx, bus_request *req, int status)
{
    bus_unlink_request(ctx, req);
    req->status = status;
    req->done = true;
    if (req->complete_cb)
        req->complete_cb(req, status);
}

// Sends the message already built in ctx->out. A failed send leaves the request unlinked and its
// callbacks uncalled, though a sequence number is used up.
int bus_start_request(bus_context *ctx, bus_request *req, uint8_t type, uint32_t peer)
{
    uint16_t seq = bus_next_seq(ctx);
    int ret = bus_msg_send(ctx, type, seq, peer);
    if (ret != BUS_STATUS_OK)
        return ret;
    req->ctx = ctx;
    req->seq = seq;
    req->seq_serial = ctx->seq_serial;
    req->peer = peer;
    req->done = false;
    req->status = 0;
    req->timer.cb = request_timeout;
    link_request(ctx, req);
    return BUS_STATUS_OK;
}

bus_request *bus_find_request(bus_context *ctx, uint16_t seq, uint32_t peer)
{
    // Replies mostly come in the order the requests went out, so the search starts at the
    // oldest and a burst of answers is matched in linear time.  Only when the oldest pending
    // request is 65,536 sequence numbers behind can two of them share one; the newest then
    // wins, as it always has.
    bool distinct =
        !ctx->oldest_request || ctx->seq_serial - ctx->oldest_request->seq_serial < 65536;
    // With the oldest request at serial 10 and the counter at 65,546, both serials have the same
    // 16-bit number, so the walk starts at the newest instead.
    if (!distinct) {
        for (bus_request *r = ctx->requests; r; r = r->next)
            if (r->seq == seq && (r->peer == peer || (r->accepts && r->accepts(r, peer))))
                return r;
        return nullptr;
    }
    for (bus_request *r = ctx->oldest_request; r; r = r->prev)
        if (r->seq == seq && (r->peer == peer || (r->accepts && r->accepts(r, peer))))
            return r;
    return nullptr;
}

// Data replies may come many times and leave the request pending; a status ends it. A status_cb
// that returns false keeps the request open, and one that returns true may first change the
// status.
void bus_process_reply(bus_context *ctx, bus_request *req, const bus_msghdr &hdr,
                       const bus_msg_attrs &a)
{
    if (hdr.type == BUS_MSG_STATUS) {
        int status = a.tb[BUS_ATTR_STATUS] ? int(bus_attr_u32(a.tb[BUS_ATTR_STATUS]))
                                           : int(BUS_STATUS_INVALID_ARGUMENT);
        if (req->status_cb && !req->status_cb(req, hdr.peer, a, &status))
            return;
        bus_complete_request(ctx, req, status);
        return;
    }
    if (req->msg_cb) {
        req->msg_cb(req, a);
        return;
    }
    if (req->data_cb && a.tb[BUS_ATTR_DATA])
        req->data_cb(req, BUS_MSG_DATA, a.tb[BUS_ATTR_DATA]);
}

int bus_wait_request(bus_context *ctx, bus_request *req, int timeout_ms)
{
    req->blocking = true;
    ctx->stack_depth++;
    int64_t deadline = timeout_ms > 0 ? bus_now_ms() + timeout_ms : 0;
    try {
        while (!req->done) {
            if (ctx->eof) {
                bus_complete_request(ctx, req, BUS_STATUS_CONNECTION_FAILED);
                break;
            }
            int wait = -1;
            if (timeout_ms > 0) {
                int64_t left = deadline - bus_now_ms();
                if (left <= 0) {
                    bus_complete_request(ctx, req, BUS_STATUS_TIMEOUT);
                    break;
                }
                wait = int(left);
            }
            pollfd p{ctx->fd.get(), POLLIN, 0};
            int n = poll(&p, 1, wait);
            if (n < 0 && errno != EINTR) {
                bus_connection_gone(ctx);
                continue;
            }
            if (n > 0)
                bus_read_some(ctx);
        }
    } catch (...) {
        bus_connection_gone(ctx);
        if (!req->done)
            bus_complete_request(ctx, req, BUS_STATUS_NO_MEMORY);
    }
    ctx->stack_depth--;
    req->blocking = false;
    if (ctx->stack_depth == 0)
        bus_schedule_backlog(ctx);
    return req->status;
}

int bus_wait_broker(bus_context *ctx, bus_request *req)
{
    int ret = bus_wait_request(ctx, req, BUS_WAIT_LIMIT_MS);
    // The broker answers these itself and at once: one silent that long has stopped reading,
    // and whatever it holds of ours may come out at any time later.
    if (ret == BUS_STATUS_TIMEOUT)
        bus_connection_gone(ctx);
    return ret;
}

int bus_run_internal(bus_context *ctx, uint8_t type, uint32_t peer,
                     void (*on_data)(bus_internal_request *, const bus_msg_attrs &), void *arg,
                     void *arg2)
{
    bus_internal_request ir;
    ir.req.msg_cb = internal_msg;
    ir.on_data = on_data;
    ir.arg = arg;
    ir.arg2 = arg2;
    int ret = bus_start_request(ctx, &ir.req, type, peer);
    if (ret != BUS_STATUS_OK)
        return ret;
    return bus_wait_broker(ctx, &ir.req);
}

int bus_build_invoke(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg)
{
    if (!method)
        return BUS_STATUS_INVALID_ARGUMENT;
    bus_msg_start(ctx);
    blob_put_u32(&ctx->out, BUS_ATTR_OBJID, obj);
    blob_put_string(&ctx->out, BUS_ATTR_METHOD, method);
    bus_put_data(ctx, msg);
    return BUS_STATUS_OK;
}

int bus_lookup(bus_context *ctx, const char *path, bus_lookup_handler_t cb, void *priv)
{
    try {
        bus_msg_start(ctx);
        if (path)
            blob_put_string(&ctx->out, BUS_ATTR_OBJPATH, path);
        return bus_run_internal(ctx, BUS_MSG_LOOKUP, 0, lookup_data, priv,
                                reinterpret_cast<void *>(cb));
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_lookup_id(bus_context *ctx, const char *path, uint32_t *id)
{
    *id = 0;
    if (!path)
        return BUS_STATUS_INVALID_ARGUMENT;
    int ret = bus_lookup(ctx, path, lookup_id_cb, id);
    // A lookup can succeed without its callback ever running; the 0 stored at the start then shows
    // that nothing was found.
    if (ret == BUS_STATUS_OK && *id == 0)
        return BUS_STATUS_NOT_FOUND;
    return ret;
}

int bus_invoke(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
               bus_data_handler_t data_cb, void *priv, int timeout_ms)
{
    try {
        int ret = bus_build_invoke(ctx, obj, method, msg);
        if (ret != BUS_STATUS_OK)
            return ret;
        bus_request req;
        req.data_cb = data_cb;
        req.priv = priv;
        ret = bus_start_request(ctx, &req, BUS_MSG_INVOKE, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        return bus_wait_request(ctx, &req, timeout_ms);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

// The caller owns req and must keep it in place until it completes or is aborted, as the list and
// the timer refer to it. A pending one is refused, since linking it twice would break the list.
int bus_invoke_async(bus_context *ctx, uint32_t obj, const char *method, const blob_attr *msg,
                     bus_request *req, int timeout_ms)
{
    if (req->pending)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        int ret = bus_build_invoke(ctx, obj, method, msg);
        if (ret != BUS_STATUS_OK)
            return ret;
        ret = bus_start_request(ctx, req, BUS_MSG_INVOKE, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        if (timeout_ms > 0)
            loop_timeout_set(&req->timer, timeout_ms);
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

// Does not call complete_cb. A reply that still arrives finds no matching request and is dropped
// by bus_dispatch.
void bus_abort_request(bus_context *ctx, bus_request *req)
{
    bus_unlink_request(ctx, req);
}
