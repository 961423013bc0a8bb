/*
 * Turns one legacy list node into fixed-size display texts, with switch helpers that answer every
 * code, so an unexpected value still yields a word.
 */
#include "legacy/client_reply.h"

#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/utf8.h"
#include "core/mac_text.h"
#include "legacy/client_list.h"
#include "legacy/dhcp_table.h"
#include "legacy/ip_text.h"
#include "log/log.h"

namespace
{
const char *wire_type_text(uint8_t code)
{
    switch (code) {
    case 1:
        return "2.4G";
    case 2:
        return "5G";
    case 3:
        return "wired";
    case 4:
        return "WIRELESS";
    default:
        return "UNKNOW";
    }
}

const char *guest_text(const client_node *node)
{
    // Being wired outranks the stored guest code: wire_type 3 with guest 1 still reads NON_GUEST.
    if (node->wire_type == 3)
        return "NON_GUEST";
    switch (node->guest) {
    case 1:
        return "GUEST";
    case 2:
        return "NON_GUEST";
    default:
        return "UNKNOW";
    }
}
} // namespace

void client_node_to_reply(const client_node *node, client_reply *out)
{
    if (!node || !out)
        return;
    memset(out, 0, sizeof *out);
    // The node's name may have 63 characters and the reply holds 31, so the cut can split a
    // multi-byte character; the repair has to come after it.
    copy_text_bounded(out->hostname, node->hostname[0] ? node->hostname : unknown_host);
    // Names come from clients and leases as raw bytes; what is shown is always valid text.
    utf8_repair(out->hostname);
    unique_text ip(ip_to_text(node->ip));
    copy_text_bounded(out->ip, ip.get());
    mac_to_dashed_str(node->mac, out->mac);
    copy_text_bounded(out->wire_type, wire_type_text(node->wire_type));
    copy_text_bounded(out->guest, guest_text(node));
    out->client_type = static_cast<int8_t>(node->client_type);
    log_info("%s,%s\n", node->hostname, out->hostname);
}
