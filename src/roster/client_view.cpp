#include "roster/client_view.h"

#include <algorithm>
#include <cstring>

#include "base/text_copy.h"
#include "clients/client_index.h"
#include "core/mac_index.h"
#include "core/mac_text.h"
#include "hostlookup/host_cache.h"
#include "hostlookup/name_query.h"
#include "sources/signal_levels.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

roster_view roster_clients;

namespace
{
template <size_t N> bool field_is(const char (&field)[N], const char *text)
{
    return strncmp(field, text, N) == 0;
}

template <size_t N> bool field_known(const char (&field)[N])
{
    return field[0] && !field_is(field, "UNKNOWN");
}

void fill_band(const client_entry &e, roster_client &c)
{
    copy_text_bounded(c.band, roster_band_text(e.connection_type));
    if (field_is(e.connection_type, "band2_4"))
        c.signal_level = e.signal_level_2g;
    else if (field_is(e.connection_type, "band5"))
        c.signal_level = e.signal_level_5g;
    else if (field_is(e.connection_type, "band6"))
        c.signal_level = e.signal_level_6g;
}

// A wireless client's interface: the access point of its network on its band.  Mesh nodes
// share one interface plan, so this holds for the clients of the range extenders as well.
void wireless_port(const client_entry &e, roster_client &c)
{
    if (e.network_type < 0 || e.network_type >= kNetTypeCodes)
        return;
    for (int radio = 0; radio < kRadios; ++radio) {
        const wireless_iface &w = wireless_interfaces[e.network_type * kRadios + radio];
        if (!w.used)
            continue;
        const char *band = ifname_band_lookup(w.ifname);
        if (band && field_is(e.connection_type, band)) {
            copy_text_bounded(c.port, w.ifname);
            return;
        }
    }
}

// What one build looks up for every client, gathered once: a walk of the host cache and a scan
// of this node's table per client would make the build quadratic in the clients.
struct build_lookups {
    mac_index names;         // the host cache, first entry from its head for a MAC held twice
    client_mac_index myself; // this node's table, for the wired clients' ports
};

void gather_lookups(build_lookups &l)
{
    l.names.clear();
    for (const mac_host_entry *h = mac_host_head; h; h = h->next)
        l.names.add(h->mac, h);
    l.names.seal();
    client_mac_index_build(&l.myself, myself_client_list, nullptr);
}

// A wired client of this node: the LAN port the bridge learned it on.
void wired_port(const build_lookups &l, const client_entry &e, roster_client &c)
{
    if (strncmp(e.device_id, local_dev_id, sizeof e.device_id) != 0)
        return;
    char mac[sizeof e.mac + 1] = {};
    memcpy(mac, e.mac, sizeof e.mac);
    int slot = client_mac_index_find(&l.myself, mac);
    if (slot >= 0 && field_is(myself_client_list[slot].wire_type, "wired"))
        copy_text_bounded(c.port, myself_wired_port[slot]);
}

// The host-name cache without its expiry walk: the view only reads it.
const mac_host_entry *cached_name(const build_lookups &l, const uint8_t mac[6])
{
    return static_cast<const mac_host_entry *>(l.names.find(mac));
}

const char *source_of(const mac_host_entry *h)
{
    if (!h->protocol)
        return "dhcp";
    if (h->protocol == protocol_windows)
        return "netbios";
    return "mdns";
}

void fill_name(const build_lookups &l, const client_entry &e, const history_entry *past,
               roster_client &c)
{
    const mac_host_entry *h = cached_name(l, c.mac_bytes);
    if (field_known(e.hostname)) {
        char name[sizeof e.hostname + 1] = {};
        memcpy(name, e.hostname, sizeof e.hostname);
        copy_text_bounded(c.hostname, name);
        // The table's name came from the cache when the cache holds the same one; otherwise
        // from a lease (directly or through the range extender's report).
        bool from_cache = h && strncmp(h->name, name, sizeof name) == 0;
        copy_text_bounded(c.hostname_source, from_cache ? source_of(h) : "dhcp");
    } else if (h && h->name[0]) {
        copy_text_bounded(c.hostname, h->name);
        copy_text_bounded(c.hostname_source, source_of(h));
    } else if (past && past->name[0]) {
        copy_text_bounded(c.hostname, past->name);
        copy_text_bounded(c.hostname_source, "cache");
    }
}

bool client_less(const roster_client &a, const roster_client &b)
{
    return memcmp(a.mac_bytes, b.mac_bytes, 6) < 0;
}

// Where each client's record goes: the table's slots ordered by MAC, the first slot of a MAC
// the table holds twice (two spellings of it) standing for it.  Sorting these instead of the
// records keeps the build from moving whole records around.
struct slot_order {
    uint64_t mac;
    int slot;
};
} // namespace

const char *roster_network_text(int network_type)
{
    if (network_type == kNetGuest)
        return "guest";
    if (network_type == kNetIot)
        return "iot";
    return "main";
}

const char *roster_band_text(const char *connection_type)
{
    if (!connection_type)
        return "";
    if (strncmp(connection_type, "band2_4", sizeof(client_entry::connection_type)) == 0)
        return "2.4G";
    if (strncmp(connection_type, "band5", sizeof(client_entry::connection_type)) == 0)
        return "5G";
    if (strncmp(connection_type, "band6", sizeof(client_entry::connection_type)) == 0)
        return "6G";
    return "";
}

bool roster_mac_parse(const char *text, uint8_t out[6])
{
    return text && strnlen(text, 18) == 17 && mac_pairs_strict(text, 6, out);
}

const roster_client *roster_view_find(const roster_view &view, const uint8_t mac[6])
{
    roster_client key{};
    memcpy(key.mac_bytes, mac, 6);
    const roster_client *end = view.clients + view.count;
    const roster_client *it = std::lower_bound(view.clients, end, key, client_less);
    return it != end && memcmp(it->mac_bytes, mac, 6) == 0 ? it : nullptr;
}

void roster_view_copy(roster_view &to, const roster_view &from)
{
    if (&to == &from)
        return;
    int n = std::clamp(from.count, 0, kClientSlots);
    to.count = n;
    memcpy(to.clients, from.clients, sizeof *from.clients * static_cast<size_t>(n));
}

void roster_view_build(const roster_view_inputs &in, roster_view &out)
{
    // Both are as large as a table: kept off the event loop's stack.
    static build_lookups lookups;
    static slot_order order[kClientSlots];
    gather_lookups(lookups);
    int n = 0;
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = in.table[i];
        if (!e.in_use)
            continue;
        char mac_text[sizeof e.mac + 1] = {};
        memcpy(mac_text, e.mac, sizeof e.mac);
        uint8_t mac[6];
        if (mac_text_to_bytes(mac_text, mac) != 6)
            continue;
        order[n++] = {mac_bytes_to_number(mac), i};
    }
    std::sort(order, order + n, [](const slot_order &a, const slot_order &b) {
        return a.mac != b.mac ? a.mac < b.mac : a.slot < b.slot;
    });
    n = static_cast<int>(
        std::unique(order, order + n,
                    [](const slot_order &a, const slot_order &b) { return a.mac == b.mac; }) -
        order);

    out.count = 0;
    for (int k = 0; k < n; ++k) {
        const client_entry &e = in.table[order[k].slot];
        roster_client &c = out.clients[out.count];
        memset(&c, 0, sizeof c);
        mac_number_to_bytes(order[k].mac, c.mac_bytes);
        mac_to_dashed_str(c.mac_bytes, c.mac);
        if (field_known(e.ip))
            memcpy(c.ipv4, e.ip, std::min(sizeof c.ipv4 - 1, strnlen(e.ip, sizeof e.ip)));
        if (const neigh_ipv6_entry *v6 = find_neigh_ipv6(in.ipv6, in.ipv6_count, c.mac_bytes)) {
            c.ipv6_count = v6->count;
            memcpy(c.ipv6, v6->addr, sizeof c.ipv6);
        }
        c.random_mac = (c.mac_bytes[0] & 0x02) != 0;
        // A locally administered address carries no registered prefix.
        if (!c.random_mac)
            copy_text_bounded(c.vendor, oui_vendor_of(c.mac_bytes));
        memcpy(c.wire_type, e.wire_type, sizeof c.wire_type - 1);
        fill_band(e, c);
        copy_text_bounded(c.network, roster_network_text(e.network_type));
        memcpy(c.node, e.device_id, sizeof c.node - 1);
        if (field_is(e.wire_type, "wired"))
            wired_port(lookups, e, c);
        else
            wireless_port(e, c);
        c.online = in.table_tells_online ? e.is_online != 0 : 1;
        c.behind_node = e.source_type == 1;
        // A bridge keeps a departed MAC behind its uplink until it ages out: without an
        // answering neighbour entry that is a trace, not a client.
        if (c.behind_node && in.answering && !in.answering->find(c.mac_bytes))
            continue;
        if (c.online && in.held_offline && in.held_offline(c))
            c.online = 0;

        uint64_t key = order[k].mac; // the history keys by the same number
        history_entry *past = in.history ? history_find(*in.history, key) : nullptr;
        fill_name(lookups, e, past, c);
        if (c.online && in.history) {
            past = history_touch(*in.history, key, in.now, in.now_mono, c.hostname, c.vendor);
            history_dirty = 1;
        }
        if (past) {
            c.first_seen = past->first_seen;
            c.last_seen = past->last_seen;
        }
        if (c.online) {
            const roster_client *before =
                in.previous ? roster_view_find(*in.previous, c.mac_bytes) : nullptr;
            c.online_since_mono =
                before && before->online ? before->online_since_mono : in.now_mono;
            c.online_since = c.online_since_mono + (in.now - in.now_mono);
            c.last_seen = in.now;
            if (c.first_seen == 0)
                c.first_seen = in.now;
        }
        ++out.count;
    }
}
