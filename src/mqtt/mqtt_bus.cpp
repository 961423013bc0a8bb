#include "mqtt/mqtt_bus.h"

#include <cerrno>
#include <cstring>

#include "blob/blobmsg.h"
#include "bus/bus.h"
#include "log/log.h"
#include "loop/loop.h"

namespace
{
const char kTag[] = "mqtt_bus";
const char kClientsObject[] = "lanroster.clients";
const char kClientEvent[] = "lanroster.client";
const char kObjectAdded[] = "ubus.object.add";
// A list of 512 clients is a few hundred kilobytes; the daemon answers between its cycles.
constexpr int kListTimeoutMs = 10000;
// Until the roster's object is there, how often to look again (its appearance is also heard).
constexpr int kListRetryMs = 5000;

struct bus_state {
    mqtt_bus_callbacks cb{};
    bus_keeper keeper{};
    bool started = false;
    bus_event_handler events{};
    bus_request list_req{};
    bool list_pending = false;
    bool list_again = false;
    bool list_got = false; // the reply carried the list
    bool lost_logged = false;
    loop_timeout list_retry{};
};

bus_state g_bus;

bus_context *bus_ctx()
{
    return g_bus.keeper.ctx;
}

enum { L_CLIENTS, L_COUNT };
const blobmsg_policy list_policy[L_COUNT] = {{"clients", BLOBMSG_TYPE_ARRAY}};
enum { A_PATH, A_COUNT };
const blobmsg_policy added_policy[A_COUNT] = {{"path", BLOBMSG_TYPE_STRING}};

void on_list_data(bus_request *, int, const blob_attr *msg)
{
    blob_attr *tb[L_COUNT] = {};
    if (!msg || blobmsg_parse_attr(list_policy, L_COUNT, tb, msg) != 0 || !tb[L_CLIENTS])
        return;
    g_bus.list_got = true;
    g_bus.cb.list_begin();
    const blob_attr *arr = tb[L_CLIENTS];
    const blob_attr *a;
    size_t rem;
    blobmsg_for_each_attr(a, arr, rem) g_bus.cb.list_client(a);
}

void on_list_complete(bus_request *, int status)
{
    g_bus.list_pending = false;
    if (status != 0)
        log_dbg(kTag, "list: status %d\n", status);
    const bool ok = status == 0 && g_bus.list_got;
    g_bus.cb.list_done(ok);
    if (!ok)
        loop_timeout_set(&g_bus.list_retry, kListRetryMs);
    if (g_bus.list_again) {
        g_bus.list_again = false;
        mqtt_bus_request_list();
    }
}

void on_event(bus_context *, bus_event_handler *, const char *type, const blob_attr *msg)
{
    if (strcmp(type, kClientEvent) == 0) {
        if (msg)
            g_bus.cb.event(msg);
        return;
    }
    // The daemon (re)published its object: its view may have started over.
    blob_attr *tb[A_COUNT] = {};
    if (msg && blobmsg_parse_attr(added_policy, A_COUNT, tb, msg) == 0 && tb[A_PATH] &&
        strcmp(blobmsg_get_string(tb[A_PATH]), kClientsObject) == 0)
        mqtt_bus_request_list();
}

void on_lost(bus_keeper *k)
{
    // The lost connection is freed by the keeper, outside its own callback.
    if (g_bus.list_pending && k->dead)
        bus_abort_request(k->dead, &g_bus.list_req);
    g_bus.list_pending = false;
    if (!g_bus.lost_logged)
        log_warn("mqtt: lost the bus; reconnecting\n");
    g_bus.lost_logged = true;
}

// Every connection, the first one included: the handlers, then the whole list.
int on_connected(bus_keeper *, bus_context *ctx)
{
    // Events first: a change between the list and the registration would otherwise be missed.
    g_bus.events = bus_event_handler{};
    g_bus.events.cb = on_event;
    if (bus_register_event_handler(ctx, &g_bus.events, kClientEvent) != 0 ||
        bus_register_event_handler(ctx, &g_bus.events, kObjectAdded) != 0) {
        log_err("mqtt: Failed to register %s event handler\n", kClientEvent);
        return BUS_STATUS_UNKNOWN_ERROR;
    }
    if (g_bus.lost_logged)
        log_note("mqtt: connected to the bus\n");
    g_bus.lost_logged = false;
    mqtt_bus_request_list();
    return BUS_STATUS_OK;
}

void retry_list(loop_timeout *)
{
    mqtt_bus_request_list();
}
} // namespace

void mqtt_bus_start(const mqtt_bus_callbacks &cb)
{
    mqtt_bus_stop();
    g_bus.cb = cb;
    g_bus.list_retry = loop_timeout{};
    g_bus.list_retry.cb = retry_list;
    g_bus.keeper = bus_keeper{};
    g_bus.keeper.on_reconnect = on_connected;
    g_bus.keeper.on_lost = on_lost;
    g_bus.started = true;
    bus_keeper_start(&g_bus.keeper);
    if (!bus_ctx() && !g_bus.lost_logged) {
        log_warn("mqtt: cannot connect to the bus: %s; retrying\n", strerror(errno));
        g_bus.lost_logged = true;
    }
}

void mqtt_bus_stop()
{
    loop_timeout_cancel(&g_bus.list_retry);
    if (bus_ctx() && g_bus.list_pending)
        bus_abort_request(bus_ctx(), &g_bus.list_req);
    g_bus.list_pending = false;
    g_bus.list_again = false;
    if (g_bus.started)
        bus_keeper_close(&g_bus.keeper);
    g_bus.started = false;
}

bool mqtt_bus_connected()
{
    return bus_ctx() != nullptr;
}

bool mqtt_bus_has_object(const char *path)
{
    uint32_t id = 0;
    return bus_ctx() && bus_lookup_id(bus_ctx(), path, &id) == 0;
}

void mqtt_bus_request_list()
{
    if (!bus_ctx())
        return;
    if (g_bus.list_pending) {
        g_bus.list_again = true;
        return;
    }
    loop_timeout_cancel(&g_bus.list_retry);
    uint32_t id = 0;
    if (bus_lookup_id(bus_ctx(), kClientsObject, &id) != 0) {
        log_dbg(kTag, "%s is not there yet\n", kClientsObject);
        loop_timeout_set(&g_bus.list_retry, kListRetryMs);
        return;
    }
    g_bus.list_req = bus_request{};
    g_bus.list_req.data_cb = on_list_data;
    g_bus.list_req.complete_cb = on_list_complete;
    g_bus.list_got = false;
    if (bus_invoke_async(bus_ctx(), id, "list", nullptr, &g_bus.list_req, kListTimeoutMs) != 0) {
        loop_timeout_set(&g_bus.list_retry, kListRetryMs);
        return;
    }
    g_bus.list_pending = true;
}
