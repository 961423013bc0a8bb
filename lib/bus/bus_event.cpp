// Events and subscriptions: sending events, and listening for them through an anonymous
// object with a catch-all method.
#include "bus/bus_internal.h"

namespace
{

int event_method(bus_context *ctx, bus_object *obj, bus_request_data *, const char *method,
                 const blob_attr *msg)
{
    bus_event_handler *ev = reinterpret_cast<bus_event_handler *>(obj);
    if (ev->cb)
        ev->cb(ctx, ev, method, msg);
    return 0;
}

const bus_method event_methods[] = {{nullptr, event_method, nullptr, 0}};

// The event object's own methods ("send", "register") are answered by the broker, at once.
int call_event_object(bus_context *ctx, const char *method, blob_buf *body)
{
    int ret = bus_build_invoke(ctx, BUS_SYSTEM_OBJECT_EVENT, method, blob_head(body));
    if (ret != BUS_STATUS_OK)
        return ret;
    bus_request req;
    ret = bus_start_request(ctx, &req, BUS_MSG_INVOKE, BUS_SYSTEM_OBJECT_EVENT);
    if (ret != BUS_STATUS_OK)
        return ret;
    return bus_wait_request(ctx, &req, 0);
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
        size_t t = blobmsg_open_table(&body, "data");
        if (msg)
            blob_put_raw(&body, blob_data(msg), blob_len(msg));
        blobmsg_close_table(&body, t);
        if (body.failed)
            return BUS_STATUS_NO_MEMORY;
        return call_event_object(ctx, "send", &body);
    } catch (...) {
        return BUS_STATUS_NO_MEMORY;
    }
}

int bus_register_event_handler(bus_context *ctx, bus_event_handler *ev, const char *pattern)
{
    if (!pattern)
        return BUS_STATUS_INVALID_ARGUMENT;
    if (!ev->obj.id) {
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
