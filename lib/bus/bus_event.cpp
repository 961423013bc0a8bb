// Events, subscriptions and monitoring: sending events and listening for them, subscribers and
// notifications (each through an anonymous object with a catch-all method), and the copies a
// monitor is sent.
#include "bus/bus_internal.h"

#include <algorithm>
#include <vector>

namespace
{

// Carries events, subscriptions and notifications over the same objects and requests that ordinary
// calls use. A handler or subscriber is published as an object whose one method entry has a null
// name, so each call to it lands in one function here, which casts the object back to its record
// and runs the user's callback. Outgoing events and pattern registrations are calls to the
// broker's event object, while subscribing and notifying have message types of their own.
// bus_notify follows its answers through a notify_state on its stack. The bus_process_ functions
// take what bus_dispatch hands them, outside synchronous waits.
int event_method(bus_context *ctx, bus_object *obj, bus_request_data *, const char *method,
                 const blob_attr *msg)
{
    // The cast relies on obj being the first member of bus_event_handler.
    bus_event_handler *ev = reinterpret_cast<bus_event_handler *>(obj);
    if (ev->cb)
        ev->cb(ctx, ev, method, msg);
    return 0;
}

// find_method takes a null name as a match for whatever name is called, so this single entry
// receives every event.
const bus_method event_methods[] = {{nullptr, event_method, nullptr, 0}};

// The id alone proves nothing, since another object may hold the same number on this connection.
// The map entry must also point back to this very object.
bool published_here(bus_context *ctx, const bus_object *obj)
{
    auto it = ctx->objects.find(obj->id);
    return obj->id && it != ctx->objects.end() && it->second == obj;
}

// The event object's own methods ("send", "register") are answered by the broker, at once.
int call_event_object(bus_context *ctx, const char *method, blob_buf *body)
{
    // This fills ctx->out and bus_start_request sends it, so no other message may be started
    // between the two.
    int ret = bus_build_invoke(ctx, BUS_SYSTEM_OBJECT_EVENT, method, blob_head(body));
    if (ret != BUS_STATUS_OK)
        return ret;
    bus_request req;
    ret = bus_start_request(ctx, &req, BUS_MSG_INVOKE, BUS_SYSTEM_OBJECT_EVENT);
    if (ret != BUS_STATUS_OK)
        return ret;
    return bus_wait_broker(ctx, &req);
}

int notify_method(bus_context *ctx, bus_object *obj, bus_request_data *req, const char *method,
                  const blob_attr *msg)
{
    bus_subscriber *sub = reinterpret_cast<bus_subscriber *>(obj);
    return sub->cb ? sub->cb(ctx, sub, req, method, msg) : 0;
}

// The address of this table also marks an object as a subscriber: subscriber_of compares against
// it before casting.
const bus_method subscriber_methods[] = {{nullptr, notify_method, nullptr, 0}};

bus_subscriber *subscriber_of(bus_context *ctx, uint32_t id)
{
    auto it = ctx->objects.find(id);
    if (it == ctx->objects.end() || it->second->methods != subscriber_methods)
        return nullptr;
    return reinterpret_cast<bus_subscriber *>(it->second);
}

int change_subscription(bus_context *ctx, bus_subscriber *sub, uint32_t id, uint8_t type)
{
    // An id left from an earlier connection is refused here, before anything is sent, unless it
    // names a subscriber on this one.
    if (!sub->obj.id || !subscriber_of(ctx, sub->obj.id))
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        bus_msg_start(ctx);
        blob_put_u32(&ctx->out, BUS_ATTR_OBJID, sub->obj.id);
        blob_put_u32(&ctx->out, BUS_ATTR_TARGET, id);
        return bus_run_internal(ctx, type, 0, nullptr, nullptr);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

// A notification waits first for the broker's answer, which lists the subscribers it delivered
// to, and then for each of those subscribers' own answer.
struct notify_state {
    bool acked = false;
    std::vector<uint32_t> waiting;
};

// Refuses every peer until the broker's list has arrived, then accepts those still in waiting. A
// subscriber whose entry notify_status has erased is not accepted again.
bool notify_accepts(const bus_request *req, uint32_t peer)
{
    const notify_state *st = static_cast<const notify_state *>(req->priv);
    return st->acked &&
           std::find(st->waiting.begin(), st->waiting.end(), peer) != st->waiting.end();
}

// Returns true when the notification is finished. If the broker lists 5 and 9, the first call
// stores both and returns false; a status from 9 leaves {5} and returns false; one from 5 empties
// the list and returns true.
bool notify_status(bus_request *req, uint32_t peer, const bus_msg_attrs &a, int *status)
{
    notify_state *st = static_cast<notify_state *>(req->priv);
    if (!st->acked) {
        st->acked = true;
        // A refusal by the broker ends the request with its status left as it came, and no
        // subscriber is waited for.
        if (*status != BUS_STATUS_OK)
            return true;
        const blob_attr *id;
        size_t rem;
        blob_for_each_attr(id, a.tb[BUS_ATTR_SUBSCRIBERS], rem)
        {
            // Only plain entries of exactly four bytes are read as ids; other entries are skipped,
            // so nobody waits for them.
            if (!blob_is_extended(id) && blob_id(id) == 0 && blob_len(id) == 4)
                st->waiting.push_back(blob_get_u32(id));
        }
        // With no subscribers there is no further answer to come, so the broker's own answer
        // completes the request.
        return st->waiting.empty();
    }
    // A subscriber's answer counts only as having arrived: its status is replaced by OK, so one
    // failing subscriber does not fail the notification.
    auto it = std::find(st->waiting.begin(), st->waiting.end(), peer);
    if (it != st->waiting.end())
        st->waiting.erase(it);
    *status = BUS_STATUS_OK;
    return st->waiting.empty();
}

} // namespace

int bus_send_event(bus_context *ctx, const char *id, const blob_attr *msg)
{
    if (!id)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        // The body goes out as {"id": name, "data": {members}}; it is built in a buffer of its
        // own because ctx->out holds the message around it.
        blob_buf body;
        blob_buf_init(&body, 0);
        blobmsg_add_string(&body, "id", id);
        // The members of msg are copied in without its own header; a null msg leaves "data" as an
        // empty table.
        size_t t = blobmsg_open_table(&body, "data");
        if (msg)
            blob_put_raw(&body, blob_data(msg), blob_len(msg));
        blobmsg_close_table(&body, t);
        // One check after the last addition covers all the steps that built the body.
        if (body.failed)
            return BUS_STATUS_NO_MEMORY;
        return call_event_object(ctx, "send", &body);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

// The first call publishes the handler's object and later calls reuse it, so one handler can
// register several patterns under a single id. If the registration itself fails, the object stays
// published and a retry goes straight to registering.
int bus_register_event_handler(bus_context *ctx, bus_event_handler *ev, const char *pattern)
{
    if (!pattern)
        return BUS_STATUS_INVALID_ARGUMENT;
    // An id kept from an earlier connection names nothing on this one.
    if (!published_here(ctx, &ev->obj)) {
        ev->obj.name = nullptr;
        ev->obj.type = nullptr;
        ev->obj.methods = event_methods;
        ev->obj.n_methods = 1;
        int ret = bus_add_object(ctx, &ev->obj);
        if (ret != BUS_STATUS_OK)
            return ret;
    }
    try {
        blob_buf body;
        blob_buf_init(&body, 0);
        blobmsg_add_u32(&body, "object", ev->obj.id);
        blobmsg_add_string(&body, "pattern", pattern);
        if (body.failed)
            return BUS_STATUS_NO_MEMORY;
        return call_event_object(ctx, "register", &body);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_unregister_event_handler(bus_context *ctx, bus_event_handler *ev)
{
    return bus_remove_object(ctx, &ev->obj);
}

int bus_register_subscriber(bus_context *ctx, bus_subscriber *sub)
{
    if (published_here(ctx, &sub->obj))
        return BUS_STATUS_OK;
    // With name and type both null, bus_add_object sends neither a path nor a signature, so the
    // object is known by its id alone.
    sub->obj.name = nullptr;
    sub->obj.type = nullptr;
    sub->obj.methods = subscriber_methods;
    sub->obj.n_methods = 1;
    return bus_add_object(ctx, &sub->obj);
}

int bus_unregister_subscriber(bus_context *ctx, bus_subscriber *sub)
{
    return bus_remove_object(ctx, &sub->obj);
}

int bus_subscribe(bus_context *ctx, bus_subscriber *sub, uint32_t id)
{
    return change_subscription(ctx, sub, id, BUS_MSG_SUBSCRIBE);
}

int bus_unsubscribe(bus_context *ctx, bus_subscriber *sub, uint32_t id)
{
    return change_subscription(ctx, sub, id, BUS_MSG_UNSUBSCRIBE);
}

// A negative timeout_ms sends the notification and returns the result of sending; otherwise the
// call waits for the broker and the subscribers it lists.
int bus_notify(bus_context *ctx, bus_object *obj, const char *type, const blob_attr *msg,
               int timeout_ms)
{
    if (!obj->id || !type)
        return BUS_STATUS_INVALID_ARGUMENT;
    try {
        bus_msg_start(ctx);
        blob_put_u32(&ctx->out, BUS_ATTR_OBJID, obj->id);
        blob_put_string(&ctx->out, BUS_ATTR_METHOD, type);
        bus_put_data(ctx, msg);
        // The broker is told not to answer, and no request is linked, so nothing is left pending
        // after the send.
        if (timeout_ms < 0) {
            blob_put_u8(&ctx->out, BUS_ATTR_NO_REPLY, 1);
            return bus_msg_send(ctx, BUS_MSG_NOTIFY, bus_next_seq(ctx), obj->id);
        }
        // Both st and req live on this stack, and req.priv points at st, so the request must be
        // over before this function returns.
        notify_state st;
        bus_request req;
        req.priv = &st;
        req.accepts = notify_accepts;
        req.status_cb = notify_status;
        int ret = bus_start_request(ctx, &req, BUS_MSG_NOTIFY, obj->id);
        if (ret != BUS_STATUS_OK)
            return ret;
        return bus_wait_request(ctx, &req, timeout_ms);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

void bus_process_notify(bus_context *ctx, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID] || !a.tb[BUS_ATTR_ACTIVE])
        return;
    auto it = ctx->objects.find(bus_attr_u32(a.tb[BUS_ATTR_OBJID]));
    if (it == ctx->objects.end())
        return;
    bus_object *obj = it->second;
    // Updated before the callback runs, so that subscribe_cb can read the new value from the
    // object.
    obj->has_subscribers = blob_get_u8(a.tb[BUS_ATTR_ACTIVE]) != 0;
    if (obj->subscribe_cb)
        obj->subscribe_cb(ctx, obj);
}

void bus_process_unsubscribe(bus_context *ctx, const bus_msg_attrs &a)
{
    if (!a.tb[BUS_ATTR_OBJID] || !a.tb[BUS_ATTR_TARGET])
        return;
    // An id that names no object, or one that is not a subscriber, gives null here and the message
    // is dropped.
    bus_subscriber *sub = subscriber_of(ctx, bus_attr_u32(a.tb[BUS_ATTR_OBJID]));
    if (sub && sub->remove_cb)
        sub->remove_cb(ctx, sub, bus_attr_u32(a.tb[BUS_ATTR_TARGET]));
}

int bus_monitor_start(bus_context *ctx, bus_monitor_handler_t cb)
{
    // Set first: the copy of the broker's answer comes ahead of the answer itself.
    ctx->monitor_cb = cb;
    int ret = bus_invoke(ctx, BUS_SYSTEM_OBJECT_MONITOR, "add", nullptr, nullptr, nullptr, 0);
    if (ret != BUS_STATUS_OK)
        ctx->monitor_cb = nullptr;
    return ret;
}

// The callback stays in place when the broker does not confirm the removal, since copies may then
// still arrive.
int bus_monitor_stop(bus_context *ctx)
{
    int ret = bus_invoke(ctx, BUS_SYSTEM_OBJECT_MONITOR, "remove", nullptr, nullptr, nullptr, 0);
    if (ret == BUS_STATUS_OK)
        ctx->monitor_cb = nullptr;
    return ret;
}

void bus_process_monitor(bus_context *ctx, const blob_attr *container)
{
    // The values are the attribute ids within the container and also index info, so both must keep
    // the same order.
    enum { MON_CLIENT, MON_PEER, MON_SEND, MON_SEQ, MON_TYPE, MON_DATA, MON_MAX };
    static const blob_attr_info info[MON_MAX] = {
        {BLOB_ATTR_INT32}, {BLOB_ATTR_INT32}, {BLOB_ATTR_INT8},
        {BLOB_ATTR_INT32}, {BLOB_ATTR_INT32}, {BLOB_ATTR_NESTED},
    };
    if (!ctx->monitor_cb)
        return;
    blob_attr *tb[MON_MAX];
    // Missing attributes come out as null, and a copy lacking even one of the six is dropped
    // whole.
    blob_parse_attr(container, tb, info, MON_MAX);
    for (const blob_attr *t : tb)
        if (!t)
            return;
    // The record is on this stack and attrs points into the received message, so a callback must
    // copy what it wants to keep.
    bus_monitor_msg m{};
    m.client = blob_get_u32(tb[MON_CLIENT]);
    m.peer = blob_get_u32(tb[MON_PEER]);
    m.sent = blob_get_u8(tb[MON_SEND]) != 0;
    m.seq = blob_get_u32(tb[MON_SEQ]);
    m.type = blob_get_u32(tb[MON_TYPE]);
    m.attrs = tb[MON_DATA];
    ctx->monitor_cb(ctx, &m);
}
