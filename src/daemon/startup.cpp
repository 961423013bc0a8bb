#include "daemon/startup.h"

#include <cstdlib>

#include "api/clients_object.h"
#include "api/object.h"
#include "check/check_cycle.h"
#include "core/bus_link.h"
#include "core/lan_info.h"
#include "core/reply_buf.h"
#include "hostlookup/name_query.h"
#include "legacy/client_list.h"
#include "log/log.h"
#include "loop/loop.h"
#include "mesh/mesh_dev.h"
#include "paths/paths.h"
#include "roster/live_netlink.h"
#include "roster/presence.h"
#include "roster/view_events.h"
#include "sources/wireless_ifaces.h"

namespace
{
// The daemon's connection, kept up across broker restarts: the tables, the history and the
// timer stay as they are, only the objects are published again.
bus_keeper g_bus;

void bus_lost(bus_keeper *)
{
    // Calls made until the broker is back fail at once, as if their service were missing.
    ubus_ctx = nullptr;
    log_warn("Lost the connection to ubus, reconnecting\n");
}

int bus_reconnected(bus_keeper *, bus_context *ctx)
{
    ubus_ctx = ctx;
    int ret = lanroster_object_publish(ctx);
    if (ret == BUS_STATUS_OK)
        ret = clients_object_publish(ctx);
    if (ret != BUS_STATUS_OK) {
        log_err("arp_sniffer: Failed to publish object: %s\n", bus_strerror(ret));
        return ret;
    }
    log_note("Reconnected to ubus\n");
    return BUS_STATUS_OK;
}
} // namespace

void arp_sniffer()
{
    loop_init();
    g_bus.on_reconnect = bus_reconnected;
    g_bus.on_lost = bus_lost;
    if (bus_keeper_connect(&g_bus) != BUS_STATUS_OK) {
        log_err("arp_sniffer: Failed to connect to ubus.\n");
        loop_done();
        return;
    }
    ubus_ctx = g_bus.ctx;
    init_check_client_info();

    l_timeout.cb = _client_update_timeout;
    loop_timeout_set(&l_timeout, kCheckPeriodMs);

    load_lan_ip();

    int ret = lanroster_object_publish(ubus_ctx);
    if (ret != BUS_STATUS_OK) {
        log_err("arp_sniffer: Failed to publish object: %s\n", bus_strerror(ret));
        exit(0);
    }
    // The merged view sits beside the object above: without it the daemon serves as before.
    ret = clients_object_publish(ubus_ctx);
    if (ret != BUS_STATUS_OK)
        log_err("arp_sniffer: Failed to publish object: %s\n", bus_strerror(ret));
    roster_start();
    if (presence_realtime)
        live_netlink_open();

    loop_run();

    live_netlink_close();
    roster_stop();

    free_mesh_lists();
    loop_timeout_cancel(&l_timeout);
    bus_keeper_close(&g_bus);
    ubus_ctx = nullptr;
    reply_buf_release();
    loop_done();
}

int lanroster_start()
{
    client_list_reset();
    initProtocolList();
    netbios_codepage_from_uci();
    get_lan_info();
    arp_sniffer();
    return 0;
}
