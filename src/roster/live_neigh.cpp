#include "roster/live_internal.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "loop/loop.h"
#include "roster/presence.h"

live_probe_fn live_probe = nullptr;

namespace
{
const char kTag[] = "roster_live";

constexpr uint16_t kNudReachable = 0x02;
constexpr uint16_t kNudStale = 0x04;
constexpr uint16_t kNudFailed = 0x20;
constexpr uint16_t kRtmDelNeigh = 29;
constexpr uint8_t kAfInet = 2;
constexpr uint8_t kAfInet6 = 10;
// Clock ticks of the kernel's neighbour cache times (USER_HZ).
constexpr int64_t kMsPerTick = 10;
// Unicast requests to a stale entry, a second apart, before its silence counts: as many as the
// kernel's own probing sends.  They leave the kernel's entry as it is when unanswered, so the
// check cycle's reading of the neighbour table is the same as without them.
constexpr int kProbeTries = 3;
constexpr int64_t kProbeGapMs = 1000;
// A client that left by its silence is asked again more briskly, the gaps doubling: its first
// word may come as it takes its lease, a moment before it has the address to answer for.
constexpr int kAskTries = 5;
constexpr int64_t kAskGapMs = 200;

// The IPv4 address of a client judged by its neighbour entry (a failed entry names no MAC), and
// the probing of that entry once it is stale: an answer (the entry confirmed again) keeps the
// client; silence or the entry's failure makes it leave once the grace has run out.  Idle while
// no probe runs and no leave is due.
struct live_watch {
    uint8_t ipv4[4];
    uint8_t mac[6];
    int32_t ifindex;
    uint8_t probes_sent;
    bool asking;               // the client left by its silence: asked whether it is back
    int64_t next_probe_ms;     // 0 once the probes are done
    int64_t last_confirmed_ms; // when the client last answered, as the kernel counted it
    int64_t leave_at_ms;       // 0 while the probes run
};

live_watch g_watches[kClientSlots];
int g_watch_count = 0;
loop_timeout g_grace_timer{};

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
            if (w.probes_sent < (w.asking ? kAskTries : kProbeTries)) {
                w.next_probe_ms = now + (w.asking ? kAskGapMs << w.probes_sent : kProbeGapMs);
                ++w.probes_sent;
                if (live_probe)
                    live_probe(w.ifindex, w.ipv4, w.mac);
            } else {
                // Unanswered, the asking is over; it has no leave to make.
                w.next_probe_ms = 0;
                w.leave_at_ms =
                    w.asking ? now
                             : std::max<int64_t>(now, w.last_confirmed_ms +
                                                          int64_t(presence_leave_after) * 1000);
            }
        }
        if (w.leave_at_ms == 0 || w.leave_at_ms > now) {
            ++i;
            continue;
        }
        roster_client *c = live_find(roster_clients, w.mac);
        if (c && c->online && live_judged_by_neigh(*c)) {
            log_dbg(kTag, "%s did not answer, it leaves\n", c->mac);
            live_depart(*c, gone_by::neigh);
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
        if (c.online && live_judged_by_neigh(c) && strncmp(c.ipv4, ip, sizeof c.ipv4) == 0)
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
    if (rec.family != kAfInet || !c || !live_judged_by_neigh(*c))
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
        w->asking = false;
        w->next_probe_ms = 0;
        w->leave_at_ms = 0;
        arm_grace();
    }
    live_mark *m = live_mark_of(rec.lladdr);
    roster_client *c = live_find(roster_clients, rec.lladdr);
    if (m && (m->asserts & kAssertOffline) && m->why == gone_by::neigh) {
        live_drop_mark(m);
        if (c && !c->online) {
            log_dbg(kTag, "%s answers again\n", c->mac);
            live_note_before(c->mac_bytes);
            live_online_from_now(*c);
        }
    }
}

int64_t quiet_ms(const neigh_record &rec)
{
    return rec.has_cacheinfo ? int64_t(rec.confirmed_ticks) * kMsPerTick : 0;
}

// The client left because it stopped answering.
bool left_by_silence(const roster_client &c)
{
    const live_mark *m = live_mark_of(c.mac_bytes);
    return !c.online && m && (m->asserts & kAssertOffline) && m->why == gone_by::neigh;
}

// A stale entry of an online client is probed before its silence counts.  One of a client that
// left by its silence is a word from it (the kernel heard it again, or its failed entry came
// back): it is asked at once.  Its bridge entry may still stand where it was, so no learning
// tells of it, and the kernel's own probe, which would confirm the entry, comes only after the
// entry's first-probe delay (5 s), and only if this node sends it something.
void neigh_stale(const neigh_record &rec)
{
    const roster_client *c = roster_view_find(roster_clients, rec.lladdr);
    if (!c || !(c->online || left_by_silence(*c)))
        return;
    live_watch *w = bind_address(rec);
    // One probe run per stale spell; a leave already due stays due.
    if (!w || !live_probe || w->probes_sent || w->leave_at_ms)
        return;
    int64_t now = loop_now_ms();
    w->last_confirmed_ms = now - quiet_ms(rec);
    w->probes_sent = 1;
    w->asking = !c->online;
    w->next_probe_ms = now + (w->asking ? kAskGapMs : kProbeGapMs);
    live_probe(w->ifindex, w->ipv4, w->mac);
    arm_grace();
}

void neigh_failed(const neigh_record &rec)
{
    live_watch *w = watch_of(rec.dst);
    roster_client *c = nullptr;
    if (w) {
        c = live_find(roster_clients, w->mac);
    } else {
        char ip[16] = {};
        if (!live_ipv4_text(rec.dst_ipv4(), ip))
            return;
        c = neigh_judged_client_at(ip);
        if (!c || g_watch_count == kClientSlots)
            return;
        w = &g_watches[g_watch_count++];
        memset(w, 0, sizeof *w);
        memcpy(w->ipv4, rec.dst, 4);
        memcpy(w->mac, c->mac_bytes, 6);
    }
    if (!c || !c->online || !live_judged_by_neigh(*c)) {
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
int ipv6_slot(const roster_client &c, const uint8_t addr[16])
{
    for (int k = 0; k < c.ipv6_count; ++k)
        if (memcmp(c.ipv6[k], addr, 16) == 0)
            return k;
    return -1;
}

// The IPv6 addresses of a client are those the neighbour table holds for its MAC, as the cycle
// reads them: an entry that names a MAC adds its address there (and takes it from any other
// client), one that is deleted or names none takes it away.
void ipv6_gone(const uint8_t addr[16], const uint8_t *except_mac)
{
    for (int i = 0; i < roster_clients.count; ++i) {
        roster_client &c = roster_clients.clients[i];
        int k = ipv6_slot(c, addr);
        if (k < 0 || (except_mac && memcmp(c.mac_bytes, except_mac, 6) == 0))
            continue;
        live_note_before(c.mac_bytes);
        memmove(c.ipv6[k], c.ipv6[k + 1], 16 * static_cast<size_t>(c.ipv6_count - k - 1));
        memset(c.ipv6[--c.ipv6_count], 0, 16);
    }
}

void ipv6_seen(const neigh_record &rec)
{
    ipv6_gone(rec.dst, rec.lladdr);
    roster_client *c = live_find(roster_clients, rec.lladdr);
    if (!c || ipv6_slot(*c, rec.dst) >= 0 || c->ipv6_count == kNeighIpv6PerMac)
        return;
    live_note_before(c->mac_bytes);
    int at = 0;
    while (at < c->ipv6_count && memcmp(c->ipv6[at], rec.dst, 16) < 0)
        ++at;
    memmove(c->ipv6[at + 1], c->ipv6[at], 16 * static_cast<size_t>(c->ipv6_count - at));
    memcpy(c->ipv6[at], rec.dst, 16);
    ++c->ipv6_count;
}
} // namespace

void live_neigh_event(const neigh_record &rec)
{
    if (!live_enabled())
        return;
    if (rec.family == kAfInet6 && rec.has_dst && rec.dst_len == 16) {
        if (rec.msg_type != kRtmDelNeigh && rec.has_lladdr)
            ipv6_seen(rec);
        else
            ipv6_gone(rec.dst, nullptr);
    }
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

size_t live_watch_count()
{
    return static_cast<size_t>(g_watch_count);
}

void live_watches_reset()
{
    loop_timeout_cancel(&g_grace_timer);
    g_watch_count = 0;
}
