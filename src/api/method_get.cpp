/*
 * Answers a typed query: type 0 lists the clients, types 1 and 2 tell whether the client at one
 * address is a guest. Mesh devices are refreshed first and the client list next, so the reply is
 * built from updated tables. The list has two shapes, a fuller one from the entry table in AP mode
 * and a shorter one from the linked nodes otherwise. The handler returns 0 on every path, so the
 * status does not tell a caller that a request was rejected.
 */
#include "api/methods.h"
#include "api/object.h"
#include "api/reply.h"
#include "blob/blobmsg.h"
#include "clients/client_entry.h"
#include "clients/client_index.h"
#include "core/work_mode.h"
#include "legacy/client_list.h"
#include "legacy/client_reply.h"
#include "log/log.h"
#include "mesh/mesh_dev.h"

namespace
{
const char kTag[] = "arp_sniffer_get";

void add_ap_element(const reply_buf_hold &r, const client_entry &e)
{
    size_t t = reply_open_table(r);
    reply_add_string(r, "ip", e.ip);
    reply_add_string(r, "hostname", e.hostname);
    reply_add_string(r, "mac", e.mac);
    reply_add_string(r, "wire_type", e.wire_type);
    reply_add_string(r, "guest", e.is_guest == 0 ? "NON_GUEST" : "GUEST");
    reply_add_string(r, "connection_type", e.connection_type);
    reply_add_string(r, "device_id", e.device_id);
    reply_add_u32(r, "signal_level_2g", e.signal_level_2g);
    reply_add_u32(r, "signal_level_5g", e.signal_level_5g);
    reply_add_u32(r, "signal_level_6g", e.signal_level_6g);
    // Going through int32_t keeps the sign of a negative value: -1 goes out as 4294967295.
    reply_add_u32(r, "client_type", static_cast<uint32_t>(static_cast<int32_t>(e.client_type)));
    reply_add_u32(r, "source_type", static_cast<uint32_t>(static_cast<int32_t>(e.source_type)));
    reply_close_table(r, t);
}

void add_legacy_element(const reply_buf_hold &r, const client_reply &rec)
{
    size_t t = reply_open_table(r);
    reply_add_string(r, "hostname", rec.hostname);
    reply_add_string(r, "ip", rec.ip);
    reply_add_string(r, "mac", rec.mac);
    reply_add_string(r, "wire_type", rec.wire_type);
    reply_add_string(r, "guest", rec.guest);
    reply_add_u32(r, "client_type", static_cast<uint32_t>(rec.client_type));
    reply_close_table(r, t);
}

void reply_list(const reply_buf_hold &r)
{
    log_info("get list\n");
    update_client_list();
    if (check_ap_mode()) {
        client_mac_index known;
        // Indexes the MACs of last_client_list; an entry in use is listed only if its MAC is there
        // too, so one found in cur_client_list alone is left out.
        client_mac_index_build(&known, last_client_list, nullptr);
        for (const client_entry &e : cur_client_list)
            if (e.in_use && client_mac_index_find(&known, e.mac) != -1)
                add_ap_element(r, e);
    } else {
        for (const client_node *node = client_head; node; node = node->next) {
            client_reply rec;
            client_node_to_reply(node, &rec);
            add_legacy_element(r, rec);
        }
    }
}

// Maps the node's guest value to the answer: 2 gives 0, 1 gives 1, and any other value or no node
// gives 2.
uint8_t guest_answer(const client_node *node)
{
    if (!node)
        return 2;
    if (node->guest == 2)
        return 0;
    return node->guest == 1 ? 1 : 2;
}
} // namespace

LANROSTER_HANDLER(arp_sniffer_get)
{
    (void)obj, (void)method;
    log_dbg(kTag, "get start\n");
    blob_attr *tb[GET_POLICY_COUNT] = {};
    if (!msg || blobmsg_parse_attr(get_policy, GET_POLICY_COUNT, tb, msg) != 0 ||
        !tb[GET_REQUEST_TYPE])
        return 0;

    reply_buf_hold r(kTag);
    reply_start(r);
    update_mesh_dev();
    uint32_t type = blobmsg_get_u32(tb[GET_REQUEST_TYPE]);
    if (type == 0) {
        reply_list(r);
        reply_send(r, ctx, req);
    } else if (type == 1 || type == 2) {
        update_client_list();
        const blob_attr *key = tb[GET_IPV4_ADDR];
        if (type == 2) {
            bool all = tb[GET_IPV6_BYTE1] && tb[GET_IPV6_BYTE2] && tb[GET_IPV6_BYTE3] &&
                       tb[GET_IPV6_BYTE4];
            key = all ? tb[GET_IPV6_BYTE4] : nullptr;
        }
        // Leaves without sending, so a lookup with no usable address gets no "guest" field rather
        // than the 2 that an unmatched address gets.
        if (!key)
            return 0;
        reply_add_u8(r, "guest", guest_answer(find_client_by_ip(blobmsg_get_u32(key))));
        reply_send(r, ctx, req);
    }
    log_dbg(kTag, "get end\n");
    return 0;
}
