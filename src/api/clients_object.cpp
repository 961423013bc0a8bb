#include "api/clients_object.h"

#include <iterator>

#include "base/text_copy.h"
#include "core/mac_text.h"

#include "api/method_table.h"
#include "api/methods.h"
#include "api/reply.h"
#include "roster/client_blob.h"
#include "roster/client_view.h"
#include "roster/history.h"

namespace
{
// The MAC of a show or forget call, or false (not found) for a missing or malformed one.
bool mac_argument(const blob_attr *msg, uint8_t mac[6])
{
    blob_attr *tb[CLIENTS_MAC_POLICY_COUNT];
    // tb has no initial value, so its slot is read only after the parse has returned 0.
    if (blobmsg_parse_attr(clients_mac_policy, CLIENTS_MAC_POLICY_COUNT, tb, msg) != 0 ||
        !tb[CLIENTS_MAC])
        return false;
    return roster_mac_parse(blobmsg_get_string(tb[CLIENTS_MAC]), mac);
}

// A client the history remembers and the view no longer holds: offline, with what the history
// kept of it (its name, vendor and sightings); where it was is not remembered.
roster_client client_from_history(const history_entry &h)
{
    roster_client c{};
    mac_number_to_bytes(h.mac, c.mac_bytes);
    mac_to_dashed_str(c.mac_bytes, c.mac);
    copy_text_bounded(c.hostname, h.name);
    copy_text_bounded(c.hostname_source, h.name[0] ? "cache" : "");
    copy_text_bounded(c.vendor, h.vendor);
    c.random_mac = (c.mac_bytes[0] & 0x02) != 0;
    c.first_seen = h.first_seen;
    c.last_seen = h.last_seen;
    return c;
}

bool list_all_argument(const blob_attr *msg)
{
    blob_attr *tb[CLIENTS_LIST_POLICY_COUNT];
    return blobmsg_parse_attr(clients_list_policy, CLIENTS_LIST_POLICY_COUNT, tb, msg) == 0 &&
           tb[CLIENTS_LIST_ALL] && blobmsg_get_bool(tb[CLIENTS_LIST_ALL]);
}

LANROSTER_HANDLER(clients_list)
{
    (void)obj, (void)method;
    // Both lists are sorted by the MAC's bytes, so the history's offline clients are merged in
    // without a sort.
    const bool all = list_all_argument(msg);
    const int past_count = all ? roster_history.count : 0;
    reply_buf_hold r("clients_list");
    reply_start(r);
    size_t list = blobmsg_open_array(r.buf(), "clients");
    if (list == 0)
        return BUS_STATUS_UNKNOWN_ERROR;
    int i = 0, k = 0;
    while (i < roster_clients.count || k < past_count) {
        const roster_client *c = i < roster_clients.count ? &roster_clients.clients[i] : nullptr;
        const history_entry *h = k < past_count ? &roster_history.rows[k] : nullptr;
        uint64_t view_key = c ? history_key(c->mac_bytes) : 0;
        bool ok;
        if (h && (!c || h->mac < view_key)) {
            ok = roster_client_table(r.buf(), "", client_from_history(*h));
            ++k;
        } else {
            ok = roster_client_table(r.buf(), "", *c);
            ++i;
            k += h && h->mac == view_key;
        }
        if (!ok)
            return BUS_STATUS_UNKNOWN_ERROR;
    }
    blobmsg_close_array(r.buf(), list);
    return reply_send(r, ctx, req);
}

LANROSTER_HANDLER(clients_show)
{
    (void)obj, (void)method;
    uint8_t mac[6];
    const roster_client *c =
        mac_argument(msg, mac) ? roster_view_find(roster_clients, mac) : nullptr;
    if (!c)
        return BUS_STATUS_NOT_FOUND;
    reply_buf_hold r("clients_show");
    reply_start(r);
    if (!roster_client_fields(r.buf(), *c))
        return BUS_STATUS_UNKNOWN_ERROR;
    return reply_send(r, ctx, req);
}

LANROSTER_HANDLER(clients_forget)
{
    (void)ctx, (void)obj, (void)req, (void)method;
    uint8_t mac[6];
    // mac is filled only when parsing succeeds, so this order keeps an unset key away from the
    // history.
    if (!mac_argument(msg, mac) || !history_forget(roster_history, history_key(mac)))
        return BUS_STATUS_NOT_FOUND;
    // Set only once a record was really removed; a failed call leaves the flag as it was.
    history_dirty = 1;
    return BUS_STATUS_OK;
}

using method_table::method;
} // namespace

const blobmsg_policy clients_mac_policy[] = {
    {"mac", BLOBMSG_TYPE_STRING},
};
static_assert(std::size(clients_mac_policy) == CLIENTS_MAC_POLICY_COUNT);

const blobmsg_policy clients_list_policy[] = {
    {"all", BLOBMSG_TYPE_BOOL},
};
static_assert(std::size(clients_list_policy) == CLIENTS_LIST_POLICY_COUNT);

const bus_method clients_methods[] = {
    method<clients_list>("list", clients_list_policy),
    method<clients_show>("show", clients_mac_policy),
    method<clients_forget>("forget", clients_mac_policy),
};
static_assert(std::size(clients_methods) == CLIENTS_METHOD_COUNT);

bus_object_type clients_type = {"lanroster_clients_type", 0, clients_methods, CLIENTS_METHOD_COUNT};

bus_object clients_object = {
    "lanroster.clients", 0, &clients_type, clients_methods, CLIENTS_METHOD_COUNT, nullptr,
};

int clients_object_publish(bus_context *ctx)
{
    return bus_add_object(ctx, &clients_object);
}
