#include "roster/live_view.h"

#include <algorithm>
#include <cstring>

#include "base/owned.h"
#include "base/text_copy.h"
#include "core/clock.h"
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

live_probe_fn live_probe = nullptr;

namespace
{
const char kTag[] = "roster_live";

constexpr uint16_t kNudReachable = 0x02;
constexpr uint16_t kNudStale = 0x04;
constexpr uint16_t kNudFailed = 0x20;
constexpr uint16_t kRtmDelNeigh = 29;
constexpr uint8_t kAfInet = 2;
// Clock ticks of the kernel's neighbour cache times (USER_HZ).
constexpr int64_t kMsPerTick = 10;
// Changes gathered before the pause is cut short; a burst beyond it is told in parts.
constexpr int kPendingMax = 64;
// Unicast requests to a stale entry, a second apart, before its silence counts: as many as the
// kernel's own probing sends.  They leave the kernel's entry as it is when unanswered, so the
// check cycle's reading of the neighbour table is the same as without them.
constexpr int kProbeTries = 3;
constexpr int64_t kProbeGapMs = 1000;

// What one client looked like before the first change of the current pause.
struct pending_change {
    uint8_t mac[6];
    bool existed;
    roster_client before;
};

// What an event said of a client that the tables may not show yet.
enum : uint8_t {
    kAssertOnline = 1 << 0, // online at rec's place
    kAssertOffline = 1 << 1,
    kAssertIpv4 = 1 << 2, // rec's ipv4
};
// Why a client was seen to go: only a fresh answer from the client itself undoes a leave that
// its neighbour entry told; a disassociation or a pulled cable is undone by a new arrival.
enum class gone_by : uint8_t { none, radio, neigh, carrier };

struct live_mark {
    uint8_t mac[6];
    uint8_t asserts;
    gone_by why;
    uint8_t cycles; // cycles that did not show what it asserts
    bool held;      // the last build kept the client offline for it
    roster_client rec;
};
static_assert(std::is_trivially_copyable_v<live_mark>);

// The IPv4 address of a client judged by its neighbour entry (a failed entry names no MAC), and
// the probing of that entry once it is stale: an answer (the entry confirmed again) keeps the
// client; silence or the entry's failure makes it leave once the grace has run out.  Idle while
// no probe runs and no leave is due.
struct live_watch {
    uint8_t ipv4[4];
    uint8_t mac[6];
    int32_t ifindex;
    uint8_t probes_sent;
    int64_t next_probe_ms;     // 0 once the probes are done
    int64_t last_confirmed_ms; // when the client last answered, as the kernel counted it
    int64_t leave_at_ms;       // 0 while the probes run
};

pending_change g_pending[kPendingMax];
int g_pending_count = 0;
live_mark g_marks[kClientSlots];
int g_mark_count = 0;
live_watch g_watches[kClientSlots];
int g_watch_count = 0;
loop_timeout g_flush_timer{};
loop_timeout g_grace_timer{};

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
void arrive(const roster_client &rec)
{
    note_before(rec.mac_bytes);
    roster_client *c = find_in(roster_clients, rec.mac_bytes);
    if (!c) {
        c = insert_in(roster_clients, rec);
        if (!c)
            return;
    } else {
        if (!c->online)
            online_from_now(*c);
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

live_watch *watch_of(const uint8_t ipv4[4])
{
    for (int i = 0; i < g_watch_count; ++i)
        if (memcmp(g_watches[i].ipv4, ipv4, 4) == 0)
            return &g_watches[i];
    return nullptr;
}

void drop_watch(live_watch *w)
{
    *w = g_watches[--g_watch_count];
}

void arm_grace();

void grace_cb(loop_timeout * /*t*/)
{
    int64_t now = loop_now_ms();
    for (int i = 0; i < g_watch_count;) {
        live_watch &w = g_watches[i];
        if (w.next_probe_ms && w.next_probe_ms <= now) {
            if (w.probes_sent < kProbeTries) {
                ++w.probes_sent;
                w.next_probe_ms = now + kProbeGapMs;
                if (live_probe)
                    live_probe(w.ifindex, w.ipv4, w.mac);
            } else {
                w.next_probe_ms = 0;
                w.leave_at_ms = std::max<int64_t>(now, w.last_confirmed_ms +
                                                           int64_t(presence_leave_after) * 1000);
            }
        }
        if (w.leave_at_ms == 0 || w.leave_at_ms > now) {
            ++i;
            continue;
        }
        roster_client *c = find_in(roster_clients, w.mac);
        if (c && c->online && judged_by_neigh(*c)) {
            log_dbg(kTag, "%s did not answer, it leaves\n", c->mac);
            depart(*c, gone_by::neigh);
        }
        drop_watch(&w);
    }
    arm_grace();
}

void arm_grace()
{
    int64_t next = 0;
    for (int i = 0; i < g_watch_count; ++i)
        for (int64_t due : {g_watches[i].next_probe_ms, g_watches[i].leave_at_ms})
            if (due && (!next || due < next))
                next = due;
    if (!next) {
        loop_timeout_cancel(&g_grace_timer);
        return;
    }
    int64_t wait = std::max<int64_t>(0, next - loop_now_ms());
    g_grace_timer.cb = grace_cb;
    loop_timeout_set(&g_grace_timer, static_cast<int>(std::min<int64_t>(wait, 1 << 30)));
}

// The online client whose IPv4 address is ip, judged by its neighbour entry; null if none.
roster_client *neigh_judged_client_at(const char *ip)
{
    for (int i = 0; i < roster_clients.count; ++i) {
        roster_client &c = roster_clients.clients[i];
        if (c.online && judged_by_neigh(c) && strncmp(c.ipv4, ip, sizeof c.ipv4) == 0)
            return &c;
    }
    return nullptr;
}

// The client answers: a leave its silence made is undone.  (Its address is left to the cycle:
// the tables do not take every address the neighbour table shows.)
// The watch of rec's address for its client, made or moved to it; null when the client is not
// judged by its neighbour entry or the table is full.  A client has one address watched: the
// entry of an address it gave up must not make it leave.
live_watch *bind_address(const neigh_record &rec)
{
    const roster_client *c = roster_view_find(roster_clients, rec.lladdr);
    if (rec.family != kAfInet || !c || !judged_by_neigh(*c))
        return nullptr;
    for (int i = 0; i < g_watch_count;)
        if (memcmp(g_watches[i].mac, rec.lladdr, 6) == 0 &&
            memcmp(g_watches[i].ipv4, rec.dst, 4) != 0)
            drop_watch(&g_watches[i]);
        else
            ++i;
    live_watch *w = watch_of(rec.dst);
    if (w && memcmp(w->mac, rec.lladdr, 6) != 0) {
        drop_watch(w); // the address went to another client
        w = nullptr;
    }
    if (!w) {
        if (g_watch_count == kClientSlots)
            return nullptr;
        w = &g_watches[g_watch_count++];
        memset(w, 0, sizeof *w);
        memcpy(w->ipv4, rec.dst, 4);
        memcpy(w->mac, rec.lladdr, 6);
    }
    w->ifindex = rec.ifindex;
    return w;
}

void neigh_answered(const neigh_record &rec)
{
    if (live_watch *w = bind_address(rec)) {
        w->probes_sent = 0;
        w->next_probe_ms = 0;
        w->leave_at_ms = 0;
        arm_grace();
    }
    live_mark *m = mark_of(rec.lladdr);
    roster_client *c = find_in(roster_clients, rec.lladdr);
    if (m && (m->asserts & kAssertOffline) && m->why == gone_by::neigh) {
        drop_mark(m);
        if (c && !c->online) {
            log_dbg(kTag, "%s answers again\n", c->mac);
            note_before(c->mac_bytes);
            online_from_now(*c);
        }
    }
}

int64_t quiet_ms(const neigh_record &rec)
{
    return rec.has_cacheinfo ? int64_t(rec.confirmed_ticks) * kMsPerTick : 0;
}

void neigh_stale(const neigh_record &rec)
{
    const roster_client *c = roster_view_find(roster_clients, rec.lladdr);
    if (!c || !c->online)
        return;
    live_watch *w = bind_address(rec);
    // One probe run per stale spell; a leave already due stays due.
    if (!w || !live_probe || w->probes_sent || w->leave_at_ms)
        return;
    int64_t now = loop_now_ms();
    w->last_confirmed_ms = now - quiet_ms(rec);
    w->probes_sent = 1;
    w->next_probe_ms = now + kProbeGapMs;
    live_probe(w->ifindex, w->ipv4, w->mac);
    arm_grace();
}

void neigh_failed(const neigh_record &rec)
{
    live_watch *w = watch_of(rec.dst);
    roster_client *c = nullptr;
    if (w) {
        c = find_in(roster_clients, w->mac);
    } else {
        char ip[16] = {};
        if (!ipv4_text(rec.dst_ipv4(), ip))
            return;
        c = neigh_judged_client_at(ip);
        if (!c || g_watch_count == kClientSlots)
            return;
        w = &g_watches[g_watch_count++];
        memset(w, 0, sizeof *w);
        memcpy(w->ipv4, rec.dst, 4);
        memcpy(w->mac, c->mac_bytes, 6);
    }
    if (!c || !c->online || !judged_by_neigh(*c)) {
        drop_watch(w);
        return;
    }
    // The kernel gave up on the entry itself.  The grace runs from the last time the client
    // answered, as the kernel counts it.
    int64_t left = int64_t(presence_leave_after) * 1000 - quiet_ms(rec);
    w->next_probe_ms = 0;
    w->leave_at_ms = std::max<int64_t>(loop_now_ms() + std::max<int64_t>(left, 0), 1);
    arm_grace();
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

void live_neigh_event(const neigh_record &rec)
{
    if (!live_enabled())
        return;
    bool v4 = rec.family == kAfInet && rec.has_dst && rec.dst_len >= 4;
    if (rec.msg_type == kRtmDelNeigh || rec.state == kNudFailed) {
        if (v4)
            neigh_failed(rec);
        return;
    }
    if (!rec.has_lladdr)
        return;
    if (rec.state & kNudReachable)
        neigh_answered(rec);
    else if (v4 && (rec.state & kNudStale))
        neigh_stale(rec);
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

size_t live_flush(roster_change_fn fn, void *ctx)
{
    loop_timeout_cancel(&g_flush_timer);
    // Taken out first: a change that fails to go out must not be told twice.
    int n = g_pending_count;
    g_pending_count = 0;
    static pending_change told[kPendingMax];
    memcpy(told, g_pending, sizeof(pending_change) * static_cast<size_t>(n));
    size_t calls = 0;
    for (int i = 0; i < n; ++i) {
        const pending_change &p = told[i];
        const roster_client *after = roster_view_find(roster_clients, p.mac);
        roster_change change = roster_classify(p.existed ? &p.before : nullptr, after);
        if (change == roster_change::none)
            continue;
        ++calls;
        if (!fn)
            continue;
        if (after) {
            fn(change, *after, ctx);
        } else {
            roster_client gone = p.before;
            gone.online = 0;
            gone.online_since = 0;
            gone.online_since_mono = 0;
            fn(change, gone, ctx);
        }
    }
    return calls;
}

void live_flush_now()
{
    live_flush(
        [](roster_change change, const roster_client &c, void *) { roster_send_event(change, c); },
        nullptr);
}

bool live_held_offline(const roster_client &c)
{
    live_mark *m = mark_of(c.mac_bytes);
    if (!m || !(m->asserts & kAssertOffline))
        return false;
    // Seen directly somewhere else since: it went there, and the tables tell where.
    if (!c.behind_node && !same_place(c, m->rec)) {
        m->asserts = 0;
        return false;
    }
    m->held = true;
    return true;
}

void live_cycle_reconcile(roster_view &next)
{
    for (int i = 0; i < g_mark_count;) {
        live_mark &m = g_marks[i];
        roster_client *c = find_in(next, m.mac);
        bool keep = false;
        if (m.asserts & kAssertOffline) {
            // Kept while the tables still hold the client; gone from them, the mark is done.
            keep = m.held;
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
    loop_timeout_cancel(&g_grace_timer);
    g_pending_count = 0;
    g_mark_count = 0;
    g_watch_count = 0;
}

size_t live_mark_count()
{
    return static_cast<size_t>(g_mark_count);
}

size_t live_watch_count()
{
    return static_cast<size_t>(g_watch_count);
}
