#include "roster/live_internal.h"

#include <algorithm>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/clock.h"
#include "core/mac_index.h"
#include "core/mac_text.h"
#include "core/work_mode.h"
#include "legacy/client_list.h"
#include "legacy/ip_text.h"
#include "log/log.h"
#include "loop/loop.h"
#include "roster/presence.h"
#include "roster/view_events.h"
#include "sources/signal_levels.h"
#include "sources/wireless_ifaces.h"

namespace
{

// Changes gathered before the pause is cut short; a burst beyond it is told in parts.
constexpr int kPendingMax = 64;
// What one client looked like before the first change of the current pause.
struct pending_change {
    uint8_t mac[6];
    bool existed;
    roster_client before;
};

pending_change g_pending[kPendingMax];
int g_pending_count = 0;
live_mark g_marks[kClientSlots];
int g_mark_count = 0;
loop_timeout g_flush_timer{};

template <size_t N> bool same(const char (&a)[N], const char (&b)[N])
{
    return strncmp(a, b, N) == 0;
}

bool same_place(const roster_client &a, const roster_client &b)
{
    return same(a.node, b.node) && same(a.port, b.port) && same(a.band, b.band) &&
           same(a.wire_type, b.wire_type);
}

bool is_local(const roster_client &c)
{
    return strncmp(c.node, local_dev_id, sizeof c.node) == 0;
}

bool is_wired(const roster_client &c)
{
    return strncmp(c.wire_type, "wired", sizeof c.wire_type) == 0;
}

// Liveness from the neighbour table is for clients no radio reports on.
bool judged_by_neigh(const roster_client &c)
{
    return is_wired(c) || c.behind_node;
}

bool client_less(const roster_client &a, const roster_client &b)
{
    return memcmp(a.mac_bytes, b.mac_bytes, 6) < 0;
}

roster_client *find_in(roster_view &view, const uint8_t mac[6])
{
    return const_cast<roster_client *>(roster_view_find(view, mac));
}

// Inserts a record for mac in MAC order; null when the view is full.
roster_client *insert_in(roster_view &view, const roster_client &rec)
{
    if (view.count >= kClientSlots)
        return nullptr;
    roster_client *end = view.clients + view.count;
    roster_client *at = std::lower_bound(view.clients, end, rec, client_less);
    memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof *at);
    *at = rec;
    ++view.count;
    return at;
}

void flush_cb(loop_timeout * /*t*/)
{
    live_flush_now();
}

// Remembers what mac looked like before this pause's first change, and starts the pause.
void note_before(const uint8_t mac[6])
{
    for (int i = 0; i < g_pending_count; ++i)
        if (memcmp(g_pending[i].mac, mac, 6) == 0)
            return;
    if (g_pending_count == kPendingMax)
        live_flush_now();
    // Still full: the flush found no memory for its copy.  The pause's changes stay; this one's
    // earlier state is lost, as an event the broker refuses.
    if (g_pending_count == kPendingMax)
        return;
    pending_change &p = g_pending[g_pending_count++];
    memcpy(p.mac, mac, 6);
    const roster_client *now = roster_view_find(roster_clients, mac);
    p.existed = now != nullptr;
    if (now)
        p.before = *now;
    if (!g_flush_timer.pending) {
        g_flush_timer.cb = flush_cb;
        loop_timeout_set(&g_flush_timer, kLiveCoalesceMs);
    }
}

live_mark *mark_of(const uint8_t mac[6])
{
    for (int i = 0; i < g_mark_count; ++i)
        if (memcmp(g_marks[i].mac, mac, 6) == 0)
            return &g_marks[i];
    return nullptr;
}

void drop_mark(live_mark *m)
{
    *m = g_marks[--g_mark_count];
}

// The one mark of rec's MAC, replacing what an earlier event said of it; null when full.
live_mark *set_mark(const roster_client &rec, uint8_t asserts, gone_by why)
{
    live_mark *m = mark_of(rec.mac_bytes);
    if (!m) {
        if (g_mark_count == kClientSlots)
            return nullptr;
        m = &g_marks[g_mark_count++];
    }
    memset(m, 0, sizeof *m);
    memcpy(m->mac, rec.mac_bytes, 6);
    m->asserts = asserts;
    m->why = why;
    m->rec = rec;
    return m;
}

// The client is online from now on: the time kept on the monotonic clock and shown as wall time,
// as the cycle's view keeps it.
void online_from_now(roster_client &c)
{
    c.online = 1;
    c.online_since_mono = clock_monotonic_seconds();
    c.online_since = clock_wall_of_monotonic(c.online_since_mono);
    c.last_seen = c.online_since;
}

// A client seen to arrive or move: online at rec's place from now.
// The history records a sighting the moment a client comes online, as the cycle's build does:
// its first_seen is the time of its arrival, not of the next cycle.
void remember_sighting(roster_client &c)
{
    history_entry *h = history_touch(roster_history, history_key(c.mac_bytes), c.online_since,
                                     c.online_since_mono, c.hostname, c.vendor);
    if (!h)
        return;
    history_dirty = 1;
    c.first_seen = h->first_seen;
    c.last_seen = h->last_seen;
}

void arrive(const roster_client &rec)
{
    note_before(rec.mac_bytes);
    roster_client *c = find_in(roster_clients, rec.mac_bytes);
    if (!c) {
        c = insert_in(roster_clients, rec);
        if (!c)
            return;
        remember_sighting(*c);
    } else {
        if (!c->online) {
            online_from_now(*c);
            remember_sighting(*c);
        }
        copy_text_bounded(c->wire_type, rec.wire_type);
        copy_text_bounded(c->band, rec.band);
        copy_text_bounded(c->network, rec.network);
        copy_text_bounded(c->node, rec.node);
        copy_text_bounded(c->port, rec.port);
        c->behind_node = 0;
    }
    set_mark(*c, kAssertOnline, gone_by::none);
}

// A client seen to go.
void depart(roster_client &c, gone_by why)
{
    note_before(c.mac_bytes);
    c.online = 0;
    c.online_since = 0;
    c.online_since_mono = 0;
    set_mark(c, kAssertOffline, why);
}

// A record for a client the view may not hold yet: its MAC, vendor and remembered name.
roster_client fresh_record(const uint8_t mac[6])
{
    roster_client rec{};
    if (const roster_client *c = roster_view_find(roster_clients, mac)) {
        rec = *c;
        rec.signal_level = 0;
        return rec;
    }
    memcpy(rec.mac_bytes, mac, 6);
    mac_to_dashed_str(mac, rec.mac);
    rec.random_mac = (mac[0] & 0x02) != 0;
    if (!rec.random_mac)
        copy_text_bounded(rec.vendor, oui_vendor_of(mac));
    online_from_now(rec);
    rec.first_seen = rec.online_since;
    if (const history_entry *h = history_find(roster_history, history_key(mac))) {
        rec.first_seen = h->first_seen;
        if (h->name[0]) {
            copy_text_bounded(rec.hostname, h->name);
            copy_text_bounded(rec.hostname_source, "cache");
        }
    }
    return rec;
}

// The address (network byte order) as dotted text; false when it cannot be made.
bool ipv4_text(uint32_t ip_be, char (&out)[16])
{
    unique_text text(ip_to_text(ip_be));
    if (!text)
        return false;
    copy_text_bounded(out, text.get());
    return true;
}

bool mac_of_text(const char *text, uint8_t mac[6])
{
    return text && mac_text_to_bytes(text, mac) == 6;
}

} // namespace

bool live_enabled()
{
    return presence_realtime != 0;
}

void live_wireless_associate(const char *mac_text, const char *ifname)
{
    uint8_t mac[6];
    if (!live_enabled() || !mac_of_text(mac_text, mac) || !ifname)
        return;
    int type = network_type_of_ifname(ifname);
    if (type != kNetMain && type != kNetGuest && type != kNetIot)
        return;
    roster_client rec = fresh_record(mac);
    copy_text_bounded(rec.wire_type, "wireless");
    copy_text_bounded(rec.band, roster_band_text(ifname_band_lookup(ifname)));
    copy_text_bounded(rec.network, roster_network_text(type));
    copy_text_bounded(rec.node, local_dev_id);
    copy_text_bounded(rec.port, ifname);
    arrive(rec);
}

void live_wireless_disassociate(const char *mac_text, const char *ifname)
{
    uint8_t mac[6];
    if (!live_enabled() || !mac_of_text(mac_text, mac) || !ifname)
        return;
    roster_client *c = find_in(roster_clients, mac);
    if (!c || !c->online || !is_local(*c) || is_wired(*c))
        return;
    // A station that roamed to another band of this node says goodbye to the old one late.
    const char *band = roster_band_text(ifname_band_lookup(ifname));
    if (band[0] && c->band[0] && strncmp(c->band, band, sizeof c->band) != 0)
        return;
    // On a main AP with extenders the station may be on its way to one of them, whose report
    // comes a moment later.
    if (prev_sysmode == 1 && live_mesh_has_other_nodes())
        live_hold_departure(*c, gone_by::radio, kLiveRoamHoldMs);
    else
        depart(*c, gone_by::radio);
}

void live_leases_updated()
{
    // Only the main AP's cycle takes addresses and names from the legacy list.
    if (!live_enabled() || prev_sysmode != 1)
        return;
    for (const client_node *n = client_head; n; n = n->next) {
        roster_client *c = find_in(roster_clients, n->mac);
        if (!c || !c->online)
            continue;
        char ip[16] = {};
        bool new_ip = n->ip && ipv4_text(n->ip, ip) && strncmp(c->ipv4, ip, sizeof ip) != 0;
        // With the DHCP hook in use the cycle keeps the hook's names, not the lease's.
        char name[sizeof(client_entry::hostname)];
        copy_text_bounded(name, n->hostname); // as the cycle's table keeps it
        bool new_name = !ap_mode_flag && name[0] && strcmp(name, "UNKNOWN") != 0 &&
                        strncmp(c->hostname, name, sizeof c->hostname) != 0;
        if (!new_ip && !new_name)
            continue;
        note_before(c->mac_bytes);
        if (new_ip)
            copy_text_bounded(c->ipv4, ip);
        if (new_name) {
            copy_text_bounded(c->hostname, name);
            copy_text_bounded(c->hostname_source, "dhcp");
        }
        live_mark *m = mark_of(c->mac_bytes);
        if (!new_ip)
            continue;
        if (m && (m->asserts & kAssertOnline)) {
            m->asserts |= kAssertIpv4;
            copy_text_bounded(m->rec.ipv4, ip);
        } else if (!m) {
            set_mark(*c, kAssertIpv4, gone_by::none);
        }
    }
}

void live_fdb_learned(const uint8_t mac[6], const char *port)
{
    if (!live_enabled() || !port)
        return;
    const roster_client *c = roster_view_find(roster_clients, mac);
    if (c && c->online && is_local(*c) && is_wired(*c) &&
        strncmp(c->port, port, sizeof c->port) == 0)
        return;
    roster_client rec = fresh_record(mac);
    copy_text_bounded(rec.wire_type, "wired");
    rec.band[0] = '\0';
    copy_text_bounded(rec.network, roster_network_text(kNetMain));
    copy_text_bounded(rec.node, local_dev_id);
    copy_text_bounded(rec.port, port);
    arrive(rec);
}

void live_carrier_lost(const char *port)
{
    if (!live_enabled() || !port)
        return;
    for (int i = 0; i < roster_clients.count; ++i) {
        roster_client &c = roster_clients.clients[i];
        if (c.online && is_local(c) && is_wired(c) && strncmp(c.port, port, sizeof c.port) == 0)
            depart(c, gone_by::carrier);
    }
}

namespace
{
// Takes the pause's changes out (a change that fails to go out must not be told twice) and hands
// each that listeners should hear of to tell(change, record, pending).
template <typename Tell> size_t flush_each(Tell tell)
{
    loop_timeout_cancel(&g_flush_timer);
    int n = g_pending_count;
    if (n == 0)
        return 0;
    // The copy lives on pages of its own for the flush only: a burst of joins fills it with
    // whole records of the view, which need not stay resident between bursts.
    unique_pages<pending_change> told = pages_calloc<pending_change>(static_cast<size_t>(n));
    if (!told)
        return 0; // the changes stay pending, for the next flush or the cycle's end
    g_pending_count = 0;
    memcpy(told.get(), g_pending, sizeof(pending_change) * static_cast<size_t>(n));
    size_t calls = 0;
    for (int i = 0; i < n; ++i) {
        const pending_change &p = told.get()[i];
        const roster_client *after = roster_view_find(roster_clients, p.mac);
        roster_change change = roster_classify(p.existed ? &p.before : nullptr, after);
        if (change == roster_change::none)
            continue;
        ++calls;
        if (after) {
            tell(change, *after, p);
        } else {
            roster_client gone = p.before;
            gone.online = 0;
            gone.online_since = 0;
            gone.online_since_mono = 0;
            tell(change, gone, p);
        }
    }
    return calls;
}
} // namespace

size_t live_flush(roster_change_fn fn, void *ctx)
{
    return flush_each(
        [fn, ctx](roster_change change, const roster_client &c, const pending_change &) {
            if (fn)
                fn(change, c, ctx);
        });
}

void live_flush_now()
{
    // A change lost with the connection is left to the next cycle, which tells it against what
    // listeners last heard of the client.
    flush_each([](roster_change change, const roster_client &c, const pending_change &p) {
        if (!roster_send_event(change, c))
            roster_live_untold(p.mac, p.existed ? &p.before : nullptr);
    });
}

bool live_held_offline(const roster_client &c)
{
    live_mark *m = mark_of(c.mac_bytes);
    if (!m || !(m->asserts & kAssertOffline))
        return false;
    // Seen directly somewhere else since: it went there, and the tables tell where.  Seen again
    // by the extender it left, which reports only the stations it has: it came back.  (This
    // node's own tables keep a client for a while after it went; but not the MACs of a port
    // whose carrier went, which the bridge forgets with it: seen there, it was learned anew.)
    bool relearned = m->why == gone_by::carrier;
    if (!c.behind_node && (relearned || !same_place(c, m->rec) || !is_local(m->rec))) {
        m->asserts = 0;
        return false;
    }
    m->held = true;
    return true;
}

void live_cycle_reconcile(roster_view &next, const mac_index *answering)
{
    for (int i = 0; i < g_mark_count;) {
        live_mark &m = g_marks[i];
        roster_client *c = find_in(next, m.mac);
        bool keep = false;
        if (m.asserts & kAssertLeaving) {
            keep = live_hold_reconcile(m, next);
        } else if (m.asserts & kAssertOffline) {
            // Kept while the tables still hold the client; gone from them, the mark is done.
            // A pulled cable's mark waits for the client to be seen again: until then another
            // node's bridge may still report its MAC behind the uplink, and this node's
            // neighbour entry still names it, which would bring it back as a ghost.  Once that
            // entry no longer answers, no trace counts for it any more.
            keep = m.held ||
                   (m.why == gone_by::carrier && (!answering || answering->find(m.mac) != nullptr));
            m.held = false;
        } else if (m.asserts & (kAssertOnline | kAssertIpv4)) {
            bool agree = c && c->online;
            if (agree && (m.asserts & kAssertOnline))
                agree = same_place(*c, m.rec);
            if (agree && (m.asserts & kAssertIpv4))
                agree = same(c->ipv4, m.rec.ipv4);
            keep = !agree && ++m.cycles <= kLiveMarkCycles;
            if (keep && (m.asserts & kAssertOnline)) {
                const roster_client *was = roster_view_find(roster_clients, m.mac);
                roster_client rec = c ? *c : m.rec;
                copy_text_bounded(rec.wire_type, m.rec.wire_type);
                copy_text_bounded(rec.band, m.rec.band);
                copy_text_bounded(rec.network, m.rec.network);
                copy_text_bounded(rec.node, m.rec.node);
                copy_text_bounded(rec.port, m.rec.port);
                rec.behind_node = 0;
                if (was && was->online) {
                    rec.online = 1;
                    rec.online_since = was->online_since;
                    rec.online_since_mono = was->online_since_mono;
                } else if (!rec.online) {
                    online_from_now(rec);
                }
                if (c)
                    *c = rec;
                else
                    c = insert_in(next, rec);
            }
            if (keep && c && (m.asserts & kAssertIpv4))
                copy_text_bounded(c->ipv4, m.rec.ipv4);
        }
        if (keep)
            ++i;
        else
            drop_mark(&m);
    }
}

void live_reset()
{
    loop_timeout_cancel(&g_flush_timer);
    g_pending_count = 0;
    g_mark_count = 0;
    live_watches_reset();
    live_holds_reset();
}

size_t live_mark_count()
{
    return static_cast<size_t>(g_mark_count);
}

// What the neighbour side shares with this one.
bool live_judged_by_neigh(const roster_client &c)
{
    return judged_by_neigh(c);
}
roster_client *live_find(roster_view &view, const uint8_t mac[6])
{
    return find_in(view, mac);
}
void live_note_before(const uint8_t mac[6])
{
    note_before(mac);
}
live_mark *live_mark_of(const uint8_t mac[6])
{
    return mark_of(mac);
}
live_mark *live_set_mark(const roster_client &rec, uint8_t asserts, gone_by why)
{
    return set_mark(rec, asserts, why);
}
int live_mark_total()
{
    return g_mark_count;
}
live_mark &live_mark_at(int i)
{
    return g_marks[i];
}
roster_client *live_insert(roster_view &view, const roster_client &rec)
{
    return insert_in(view, rec);
}
bool live_same_place(const roster_client &a, const roster_client &b)
{
    return same_place(a, b);
}
bool live_is_local(const roster_client &c)
{
    return is_local(c);
}
void live_drop_mark(live_mark *m)
{
    drop_mark(m);
}
void live_online_from_now(roster_client &c)
{
    online_from_now(c);
}
void live_depart(roster_client &c, gone_by why)
{
    depart(c, why);
}
bool live_ipv4_text(uint32_t ip_be, char (&out)[16])
{
    return ipv4_text(ip_be, out);
}
