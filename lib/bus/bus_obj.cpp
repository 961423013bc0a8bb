// Objects and dispatch: publishing and removing objects, serving calls to them, and handing each
// incoming frame to its request or object (or keeping it while a synchronous wait runs).
#include "bus/bus_internal.h"

#include <cstring>

#include "base/text_copy.h"

namespace
{

// Publishes objects and routes incoming frames. bus_deliver offers each new frame to bus_dispatch
// and queues it in ctx->backlog when refused; bus_run_backlog replays the queue from the front.
// While the queue holds anything, new frames other than replies to blocking requests that would
// reach a callback join its end, which keeps their order. Calls go on to process_invoke, which
// finds the object in ctx->objects, picks the method and sends the resulting status.
// bus_add_object and bus_remove_object keep that map, and the type ids in ctx->types, in step with
// the broker's answers.
const bus_method *find_method(const bus_object *obj, const char *name)
{
    // The object's own table wins; the type's is used only when the object has none.
    const bus_method *m = obj->methods;
    int n = obj->n_methods;
    if (!m && obj->type) {
        m = obj->type->methods;
        n = obj->type->n_methods;
    }
    // The first match is taken, so an entry with a null name hides those after it and belongs at
    // the end of a table.
    for (int i = 0; m && i < n; i++)
        if (!m[i].name || strcmp(m[i].name, name) == 0)
            return &m[i];
    return nullptr;
}

void process_invoke(bus_context *ctx, const bus_msghdr &hdr, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID])
        return;
    // Zeroed so that deferred starts out false; only bus_defer_request sets it.
    bus_request_data req{};
    req.object = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    req.peer = hdr.peer;
    req.seq = hdr.seq;
    req.no_reply = a.tb[BUS_ATTR_NO_REPLY] && blob_get_u8(a.tb[BUS_ATTR_NO_REPLY]);
    copy_text_bounded(req.user, bus_attr_str(a.tb[BUS_ATTR_USER]), sizeof(req.user));
    copy_text_bounded(req.group, bus_attr_str(a.tb[BUS_ATTR_GROUP]), sizeof(req.group));

    // The checks run from object to method name to method to data, so a call to an unknown object
    // gets NOT_FOUND even if its method name is missing too.
    int status;
    auto it = ctx->objects.find(req.object);
    const char *method = bus_attr_str(a.tb[BUS_ATTR_METHOD]);
    const bus_method *m = nullptr;
    if (it == ctx->objects.end())
        status = BUS_STATUS_NOT_FOUND;
    else if (!method)
        status = BUS_STATUS_INVALID_ARGUMENT;
    else if (!(m = find_method(it->second, method)))
        status = BUS_STATUS_METHOD_NOT_FOUND;
    else if (!a.tb[BUS_ATTR_DATA] || !m->handler)
        status = BUS_STATUS_INVALID_ARGUMENT;
    else
        status = m->handler(ctx, it->second, &req, method, a.tb[BUS_ATTR_DATA]);

    // Events come with peer 0: nobody would receive an answer.
    if (req.deferred || req.no_reply || hdr.peer == 0)
        return;
    // Sent after any data the handler replied with, so the status closes the call.
    bus_send_status(ctx, &req, status);
}

// Writes one table per named method, mapping argument names to type numbers. Catch-all entries
// have no name to announce and are skipped, and a null m gives an empty signature.
void put_signature(bus_context *ctx, const bus_method *m, int n)
{
    size_t sig = blob_nest_start(&ctx->out, BUS_ATTR_SIGNATURE);
    for (int i = 0; m && i < n; i++) {
        if (!m[i].name)
            continue;
        size_t t = blobmsg_open_table(&ctx->out, m[i].name);
        for (int j = 0; m[i].policy && j < m[i].n_policy; j++)
            if (m[i].policy[j].name)
                blobmsg_add_u32(&ctx->out, m[i].policy[j].name, uint32_t(m[i].policy[j].type));
        blobmsg_close_table(&ctx->out, t);
    }
    blob_nest_end(&ctx->out, sig);
}

// Runs for a DATA reply while bus_add_object is still waiting. Recording the type id in ctx->types
// lets the next object of that type send the id instead of the signature.
void add_object_data(bus_internal_request *ir, const bus_msg_attrs &a)
{
    bus_object *obj = static_cast<bus_object *>(ir->arg);
    if (!a.tb[BUS_ATTR_OBJID])
        return;
    obj->id = bus_attr_u32(a.tb[BUS_ATTR_OBJID]);
    if (a.tb[BUS_ATTR_OBJTYPE] && obj->type) {
        obj->type->id = bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]);
        ir->req.ctx->types.insert(obj->type->id);
    }
}

void remove_object_data(bus_internal_request *ir, const bus_msg_attrs &a)
{
    bus_object *obj = static_cast<bus_object *>(ir->arg);
    // The broker names the type when this was its last object; the id is then no longer valid.
    if (a.tb[BUS_ATTR_OBJTYPE] && obj->type) {
        // Both records of the id are cleared, so the next object of this type sends its full
        // signature again.
        ir->req.ctx->types.erase(bus_attr_u32(a.tb[BUS_ATTR_OBJTYPE]));
        obj->type->id = 0;
    }
}

} // namespace

int bus_send_status(bus_context *ctx, const bus_request_data *req, int status)
{
    bus_msg_start(ctx);
    blob_put_u32(&ctx->out, BUS_ATTR_STATUS, uint32_t(status));
    blob_put_u32(&ctx->out, BUS_ATTR_OBJID, req->object);
    return bus_msg_send(ctx, BUS_MSG_STATUS, req->seq, req->peer);
}

// False means only that the caller must keep the frame. Frames that are malformed, of another
// version or match no request also return true, because they are dropped for good.
bool bus_dispatch(bus_context *ctx, const std::vector<uint8_t> &frame, bool from_backlog)
{
    bus_msghdr hdr;
    size_t total;
    if (bus_frame_peek(frame.data(), frame.size(), &hdr, &total) != BUS_FRAME_OK)
        return true;
    if (hdr.version != 0)
        return true;
    const blob_attr *container =
        blob_attr_from_buffer(frame.data() + BUS_HDR_LEN, frame.size() - BUS_HDR_LEN);
    if (!container)
        return true;
    // The parsed attributes point into frame, which must therefore stay alive and unchanged until
    // the handlers return.
    bus_msg_attrs a;
    bus_msg_attrs_parse(container, &a);

    switch (hdr.type) {
    case BUS_MSG_STATUS:
    case BUS_MSG_DATA: {
        bus_request *req = bus_find_request(ctx, hdr.seq, hdr.peer);
        if (!req)
            return true;
        // A reply to a blocking request passes both tests, since the waiting caller could not go
        // on without it. Other replies are held back during a wait, and behind older queued
        // frames.
        if ((ctx->stack_depth > 0 && !req->blocking) ||
            (!from_backlog && !ctx->backlog.empty() && !req->blocking))
            return false;
        bus_process_reply(ctx, req, hdr, a);
        return true;
    }
    case BUS_MSG_INVOKE:
        if (ctx->stack_depth > 0 || (!from_backlog && !ctx->backlog.empty()))
            return false;
        process_invoke(ctx, hdr, a);
        return true;
    // Unasked news reach user callbacks, so they wait for synchronous waits like calls do.
    case BUS_MSG_NOTIFY:
    case BUS_MSG_UNSUBSCRIBE:
    case BUS_MSG_MONITOR:
        if (ctx->stack_depth > 0 || (!from_backlog && !ctx->backlog.empty()))
            return false;
        if (hdr.type == BUS_MSG_NOTIFY)
            bus_process_notify(ctx, a);
        else if (hdr.type == BUS_MSG_UNSUBSCRIBE)
            bus_process_unsubscribe(ctx, a);
        else
            bus_process_monitor(ctx, container);
        return true;
    // These types have no handler here; they are dropped rather than kept, so they cannot clog the
    // backlog.
    case BUS_MSG_HELLO:
    case BUS_MSG_PING:
    case BUS_MSG_LOOKUP:
    case BUS_MSG_ADD_OBJECT:
    case BUS_MSG_REMOVE_OBJECT:
    case BUS_MSG_SUBSCRIBE:
    case BUS_MSG_LAST:
        break;
    }
    return true;
}

void bus_schedule_backlog(bus_context *ctx)
{
    // A lost connection counts as work even with an empty queue, as long as its owner has not been
    // told.
    bool work = !ctx->backlog.empty() || (ctx->eof && !ctx->lost_notified);
    // A timer already pending is left alone: its one run empties the queue, however many frames
    // were added.
    if (work && ctx->in_loop && !ctx->backlog_timer.t.pending)
        loop_timeout_set(&ctx->backlog_timer.t, 0);
}

void bus_run_backlog(bus_context *ctx)
{
    while (!ctx->backlog.empty() && ctx->stack_depth == 0) {
        // Taken off the queue before dispatch, because a handler may start a synchronous wait that
        // appends to the backlog. The local copy keeps the bytes alive meanwhile.
        std::vector<uint8_t> frame = std::move(ctx->backlog.front());
        ctx->backlog.pop_front();
        // The result can be ignored: at depth zero, a frame marked as coming from the backlog is
        // never refused.
        bus_dispatch(ctx, frame, true);
    }
}

void bus_deliver(bus_context *ctx, std::vector<uint8_t> &&frame)
{
    // The frame is moved only after a refusal; bus_dispatch just reads it.
    if (!bus_dispatch(ctx, frame, false)) {
        ctx->backlog.push_back(std::move(frame));
        if (ctx->stack_depth == 0)
            bus_schedule_backlog(ctx);
    }
}

// The map keeps the bare pointer, so obj must stay alive until it is removed or the context is
// done with.
int bus_add_object(bus_context *ctx, bus_object *obj)
{
    try {
        bus_msg_start(ctx);
        if (obj->name)
            blob_put_string(&ctx->out, BUS_ATTR_OBJPATH, obj->name);
        // A type id is sent only if this connection handed it out. The first object of a type
        // sends the signature and may get, say, 7 back; the second sends just 7. After a reconnect
        // ctx->types lacks 7, so the signature goes out again.
        if (obj->type && obj->type->id && ctx->types.count(obj->type->id))
            blob_put_u32(&ctx->out, BUS_ATTR_OBJTYPE, obj->type->id);
        else if (obj->type)
            put_signature(ctx, obj->type->methods ? obj->type->methods : obj->methods,
                          obj->type->methods ? obj->type->n_methods : obj->n_methods);
        else if (obj->name && obj->methods)
            put_signature(ctx, obj->methods, obj->n_methods);
        // Cleared before the request so that a stale id cannot pass for a new one: if the reply
        // brings no id, it is still 0 below.
        obj->id = 0;
        obj->has_subscribers = false;
        int ret = bus_run_internal(ctx, BUS_MSG_ADD_OBJECT, 0, add_object_data, obj);
        if (ret != BUS_STATUS_OK)
            return ret;
        if (!obj->id)
            return BUS_STATUS_NO_DATA;
        // Calls to the new object that were read during the wait sit in the backlog, so they are
        // served after this entry exists.
        ctx->objects[obj->id] = obj;
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_remove_object(bus_context *ctx, bus_object *obj)
{
    if (!obj->id)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        bus_msg_start(ctx);
        blob_put_u32(&ctx->out, BUS_ATTR_OBJID, obj->id);
        int ret = bus_run_internal(ctx, BUS_MSG_REMOVE_OBJECT, 0, remove_object_data, obj);
        // On failure the object keeps its id and map entry and goes on being served.
        if (ret != BUS_STATUS_OK)
            return ret;
        // The map entry must go first, as it is found by the id cleared next.
        ctx->objects.erase(obj->id);
        obj->id = 0;
        obj->has_subscribers = false;
        return BUS_STATUS_OK;
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

// Sends data only and does not end the call; the status that follows from process_invoke or
// bus_complete_deferred_request does.
int bus_send_reply(bus_context *ctx, bus_request_data *req, const blob_attr *msg)
{
    try {
        bus_msg_start(ctx);
        blob_put_u32(&ctx->out, BUS_ATTR_OBJID, req->object);
        return bus_msg_send_data(ctx, BUS_MSG_DATA, req->seq, req->peer, msg);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

void bus_defer_request(bus_context *, bus_request_data *req, bus_request_data *out)
{
    *out = *req;
    // The two flags differ on purpose: req tells process_invoke to send no status, while the copy
    // in out is what the caller later passes to bus_complete_deferred_request.
    out->deferred = false;
    req->deferred = true;
}

int bus_complete_deferred_request(bus_context *ctx, bus_request_data *req, int status)
{
    // The caller asked for no answer, so there is nothing to send and this counts as success.
    if (req->no_reply)
        return BUS_STATUS_OK;
    try {
        return bus_send_status(ctx, req, status);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}
