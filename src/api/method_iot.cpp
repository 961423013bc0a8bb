/*
 * Checks an IoT event received over the bus and passes it to _client_iot_handle. Five fields must
 * be present and non-empty whatever the action, while the state is demanded only for "alert". Each
 * refusal is logged and returns before the reply buffer is taken; an accepted request is answered
 * with the outcome in "re", and the method itself then returns 0.
 */
#include <cstring>

#include "api/methods.h"
#include "api/object.h"
#include "api/reply.h"
#include "blob/blobmsg.h"
#include "hooks/iot_events.h"
#include "log/log.h"

namespace
{
const char kTag[] = "iot_device_handle";
// A refused request gets no reply.
constexpr int kRefused = -1;

const char *text_of(const blob_attr *attr)
{
    return attr ? blobmsg_get_string(attr) : nullptr;
}

bool has_text(const char *text)
{
    return text && *text;
}
} // namespace

LANROSTER_HANDLER(iot_device_handle)
{
    (void)obj, (void)method;
    // Zeroed, so a field the parser does not fill reads as null in the checks below.
    blob_attr *tb[IOT_POLICY_COUNT] = {};
    if (blobmsg_parse_attr(iot_policy, IOT_POLICY_COUNT, tb, msg) != 0) {
        log_err("Parse blog msg failed.\n");
        return kRefused;
    }
    if (!tb[IOT_ID] || !tb[IOT_MODULE] || !tb[IOT_CATEGORY] || !tb[IOT_NAME] || !tb[IOT_ACTION]) {
        log_err("access_policy error.\n");
        return kRefused;
    }
    const char *id = text_of(tb[IOT_ID]);
    const char *module = text_of(tb[IOT_MODULE]);
    const char *category = text_of(tb[IOT_CATEGORY]);
    const char *name = text_of(tb[IOT_NAME]);
    const char *action = text_of(tb[IOT_ACTION]);
    // Presence is not enough: a field sent as "" passes the null checks above and is refused here.
    if (!has_text(id) || !has_text(module) || !has_text(category) || !has_text(name) ||
        !has_text(action)) {
        log_err("iot id/module/category/name/action is invalied.\n");
        return kRefused;
    }
    log_dbg(kTag, "id:%s, module:%s, category:%s, name:%s, action:%s\n", id, module, category, name,
            action);

    int result = 0;
    if (strcmp(action, "alert") == 0) {
        if (!tb[IOT_STATE]) {
            log_err("access_policy error.\n");
            return kRefused;
        }
        const char *state = text_of(tb[IOT_STATE]);
        if (!has_text(state)) {
            log_err("iot state for alert is invalied.\n");
            return kRefused;
        }
        result = _client_iot_handle(id, module, category, name, state, action);
    } else if (strcmp(action, "add") == 0) {
        // A state sent along with "add" is ignored, and the hook gets null in its place.
        result = _client_iot_handle(id, module, category, name, nullptr, action);
    } else if (strcmp(action, "del") != 0) {
        log_err("unsupported action.\n");
        return kRefused;
    }

    reply_buf_hold r(kTag);
    reply_start(r);
    // A negative result travels as its 32-bit pattern: -1 becomes 4294967295.
    reply_add_u32(r, "re", static_cast<uint32_t>(result));
    reply_send(r, ctx, req);
    log_dbg(kTag, "iot_device_handle done.\n");
    return 0;
}
