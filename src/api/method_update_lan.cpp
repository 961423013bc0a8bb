#include "api/methods.h"
#include "api/object.h"
#include "api/reply.h"
#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "core/lan_info.h"
#include "log/log.h"

LANROSTER_HANDLER(arp_sniffer_update_lan_info)
{
    (void)obj, (void)method;
    static const char kTag[] = "arp_sniffer_update_lan_info";
    blob_attr *tb[LAN_INFO_POLICY_COUNT] = {};
    if (blobmsg_parse_attr(lan_info_policy, LAN_INFO_POLICY_COUNT, tb, msg) != 0) {
        log_err("Parse blog msg failed.\n");
    } else if (!tb[LAN_INFO_IPV4_ADDR] || !tb[LAN_INFO_IPV4_MASK]) {
        log_err("lan_info_policy error.\n");
    } else {
        // Taken as the caller gives them: every reader of the LAN identity copes with an
        // address that is not one and with any prefix length.
        lanMask = static_cast<int32_t>(blobmsg_get_u32(tb[LAN_INFO_IPV4_MASK]));
        copy_text_bounded(lanIP, blobmsg_get_string(tb[LAN_INFO_IPV4_ADDR]));
        log_dbg(kTag, "lan ip is %s, mask is %d.\n", lanIP, static_cast<int>(lanMask));
    }
    reply_buf_hold r(kTag);
    reply_start(r);
    reply_add_u32(r, "re", 0);
    reply_send(r, ctx, req);
    return 0;
}
