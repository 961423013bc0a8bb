#include <cstdio>

#include "core/debug_options.h"
#include "log/log.h"
#include "loop/loop.h"
#include "upload/cloudpush.h"

bus_event_handler upload_event_handler;

namespace
{
// Kept up across broker restarts; each new connection registers the handler again.
bus_keeper g_bus;

int register_handler(bus_context *ctx)
{
    int ret = bus_register_event_handler(ctx, &upload_event_handler, kUploadEventName);
    if (ret != BUS_STATUS_OK)
        log_err("Failed to register %s event handler\n", kUploadEventName);
    return ret;
}

int bus_reconnected(bus_keeper *, bus_context *ctx)
{
    int ret = register_handler(ctx);
    if (ret == BUS_STATUS_OK)
        log_note("Reconnected to ubus\n");
    return ret;
}

void bus_lost(bus_keeper *)
{
    log_warn("Lost the connection to ubus, reconnecting\n");
}

void usage()
{
    fputs("lanroster : \n", stderr);
    fputs("\t upload client associate or disassociate message to cloud\n", stderr);
    fputs("\t-d\t\tOpen debug\n", stderr);
    fputs("\t-h\t\tHelp\n", stderr);
}
} // namespace

int cloudpush_parse_options(int argc, char **argv)
{
    return parse_debug_options(argc, argv, usage);
}

int cloudpush_main(int argc, char **argv)
{
    log_start("cloudpush");

    int status = cloudpush_parse_options(argc, argv);
    if (status >= 0)
        return status;

    log_info("start\n");
    if (loop_init() < 0)
        return 0;
    g_bus.on_reconnect = bus_reconnected;
    g_bus.on_lost = bus_lost;
    if (bus_keeper_connect(&g_bus) != BUS_STATUS_OK) {
        log_err("Failed to connect to ubus.\n");
        loop_done();
        return 0;
    }
    upload_event_handler.cb = handle_upload_events;
    int ret = register_handler(g_bus.ctx);
    // A broker that went away while it was being asked (a slow start beside a broker restart) is
    // an outage like any later one: the keeper connects again and registers there.  Only a
    // broker that refuses ends the program.
    if (ret == BUS_STATUS_OK || ret == BUS_STATUS_CONNECTION_FAILED || ret == BUS_STATUS_TIMEOUT)
        loop_run();
    bus_keeper_close(&g_bus);
    loop_done();
    log_dbg("main", "cloudpush has been finished\n");
    return 0;
}
