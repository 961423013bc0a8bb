/*
 * Changes the disconnect limit and answers with the value now set. Unlike a handler that refuses
 * silently, it replies on each path: parse errors, a missing field and a refused value all end in
 * the same "input is invalid" text.
 */
#include "api/methods.h"
#include "api/object.h"
#include "api/reply.h"
#include "blob/blobmsg.h"
#include "clients/client_entry.h"
#include "log/log.h"

LANROSTER_HANDLER(modify_max_disconnect_counter)
{
    (void)obj, (void)method;
    static const char kTag[] = "modify_max_disconnect_counter";
    blob_attr *tb[MAX_DISCONNECT_COUNTER_POLICY_COUNT] = {};
    int result = 0;
    if (blobmsg_parse_attr(max_disconnect_counter_policy, MAX_DISCONNECT_COUNTER_POLICY_COUNT, tb,
                           msg) != 0) {
        log_err("Parse blog msg failed.\n");
    } else if (!tb[MAX_DISCONNECT_COUNTER_VALUE]) {
        log_err("max_disconnect_counter_policy error.\n");
    } else {
        int32_t value = static_cast<int32_t>(blobmsg_get_u32(tb[MAX_DISCONNECT_COUNTER_VALUE]));
        // Zero stands for failure from here on: an accepted 5 is echoed as 5, while a value the
        // setter refuses becomes 0 and selects the error text.
        result = set_max_disconnect_counter(value) ? value : 0;
        log_dbg(kTag, "modify result is %d\n", result);
    }
    reply_buf_hold r(kTag);
    reply_start(r);
    if (result != 0)
        reply_add_u32(r, "max_disconnect_counter", static_cast<uint32_t>(result));
    else
        reply_add_string(r, "re", "input is invalid");
    reply_send(r, ctx, req);
    return 0;
}
