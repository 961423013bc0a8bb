#include <cstdio>

#include "core/debug_options.h"
#include "log/log.h"
#include "loop/loop.h"
#include "paths/paths.h"
#include "upload/cloudpush.h"

bus_event_handler upload_event_handler;

namespace
{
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
    bus_ctx_ptr ctx(bus_connect(path_of(BUS_DEFAULT_SOCKET).c_str()));
    if (!ctx) {
        log_err("Failed to connect to ubus.\n");
        loop_done();
        return 0;
    }
    bus_add_loop(ctx.get());
    upload_event_handler.cb = handle_upload_events;
    if (bus_register_event_handler(ctx.get(), &upload_event_handler, kUploadEventName) != 0)
        log_err("Failed to register %s event handler\n", kUploadEventName);
    else
        loop_run();
    ctx.reset();
    loop_done();
    log_dbg("main", "cloudpush has been finished\n");
    return 0;
}
