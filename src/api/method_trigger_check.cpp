#include "api/methods.h"
#include "api/reply.h"
#include "check/check_cycle.h"
#include "log/log.h"

LANROSTER_HANDLER(trigger_client_check)
{
    (void)obj, (void)method, (void)msg;
    static const char kTag[] = "trigger_client_check";
    log_dbg(kTag, "trigger to check client info immediately.\n");
    // The cycle runs once this call has been answered: the caller does not wait for it.
    trigger_client_info_check();
    reply_buf_hold r(kTag);
    reply_start(r);
    reply_add_u32(r, "re", 0);
    reply_send(r, ctx, req);
    return 0;
}
