#include <cstring>

#include "api/methods.h"
#include "api/object.h"
#include "api/reply.h"
#include "blob/blobmsg.h"
#include "check/check_cycle.h"
#include "core/clock.h"
#include "log/log.h"
#include "sources/assoc_events.h"

uint32_t last_access_time = 0;

namespace
{
const char kTag[] = "method_access";

// The caller's status is -1 whatever happened: the radio side reads only the "re" reply.
constexpr int kAccessStatus = -1;

const char *text_of(const blob_attr *attr)
{
    return blobmsg_get_string(attr);
}
} // namespace

LANROSTER_HANDLER(method_access)
{
    (void)obj, (void)method;
    // Monotonic seconds as the 32-bit count the gap is measured in: a step of the date at NTP
    // sync must not run a cycle, nor a date set back hold one off.
    uint32_t now = static_cast<uint32_t>(clock_monotonic_seconds());
    log_err("wireless client associate or disassociate.\n");

    blob_attr *tb[ACCESS_POLICY_COUNT] = {};
    if (blobmsg_parse_attr(access_policy, ACCESS_POLICY_COUNT, tb, msg) != 0) {
        log_err("Parse blog msg failed.\n");
        return kAccessStatus;
    }
    if (!tb[ACCESS_MAC] || !tb[ACCESS_IFNAME] || !tb[ACCESS_ACTION]) {
        log_err("access_policy error.\n");
        return kAccessStatus;
    }
    const char *mac = text_of(tb[ACCESS_MAC]);
    const char *ifname = text_of(tb[ACCESS_IFNAME]);
    const char *action = text_of(tb[ACCESS_ACTION]);
    if (!mac || !*mac || !ifname || !*ifname || !action || !*action) {
        log_err("client_mac or client_ifname or client_action is invalied.\n");
        return kAccessStatus;
    }
    log_err("client_mac:%s, client_ifname:%s, client_action:%s\n", mac, ifname, action);

    if (strcmp(action, "associate") == 0) {
        wireless_client_associate(mac, ifname);
    } else if (strcmp(action, "disassociate") == 0) {
        wireless_client_disassociate(mac, ifname);
    } else {
        log_err("unsupported action.\n");
        return kAccessStatus;
    }

    {
        reply_buf_hold r(kTag);
        reply_start(r);
        reply_add_u32(r, "re", 0);
        reply_send(r, ctx, req);
    }
    // A burst of events is left to the periodic cycle; the first event after a quiet spell
    // brings the tables up to date at once.
    if (last_access_time != 0 && now - last_access_time > kAccessCycleGap)
        check_client_info();
    last_access_time = now;
    return kAccessStatus;
}
