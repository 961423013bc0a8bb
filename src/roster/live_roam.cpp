#include "roster/live_internal.h"

#include <cstdio>
#include <cstring>

#include "core/lan_info.h"
#include "loop/loop.h"
#include "mesh/mesh_dev.h"

namespace
{
loop_timeout g_hold_timer{};

bool is_wireless(const roster_client &c)
{
    return strncmp(c.wire_type, "wireless", sizeof c.wire_type) == 0;
}

// Reported by a node as one of its own (not as a MAC behind its uplink), and online.
bool shown_directly(const roster_client *c)
{
    return c && c->online && !c->behind_node;
}

void arm_hold()
{
    int64_t next = 0;
    for (int i = 0; i < live_mark_total(); ++i) {
        const live_mark &m = live_mark_at(i);
        if ((m.asserts & kAssertLeaving) && (!next || m.hold_until_ms < next))
            next = m.hold_until_ms;
    }
    if (!next) {
        loop_timeout_cancel(&g_hold_timer);
        return;
    }
    int64_t wait = next - loop_now_ms();
    loop_timeout_set(&g_hold_timer, static_cast<int>(wait > 0 ? wait : 0));
}

// The holds that ran out leave, told at once: the hold was their pause.
void hold_cb(loop_timeout * /*t*/)
{
    int64_t now = loop_now_ms();
    bool left = false;
    for (int i = 0; i < live_mark_total();) {
        live_mark &m = live_mark_at(i);
        if (!(m.asserts & kAssertLeaving) || m.hold_until_ms > now) {
            ++i;
            continue;
        }
        roster_client *c = live_find(roster_clients, m.mac);
        if (!c || !c->online || !live_same_place(*c, m.rec)) {
            live_drop_mark(&m);
            continue;
        }
        left = true;
        if (m.untabled) {
            // Gone from the tables as well: out of the view, as the cycle would have left it.
            live_note_before(c->mac_bytes);
            roster_client *end = roster_clients.clients + roster_clients.count;
            memmove(c, c + 1, static_cast<size_t>(end - c - 1) * sizeof *c);
            --roster_clients.count;
            live_drop_mark(&m);
            continue;
        }
        live_depart(*c, m.why); // the mark becomes the departure's
        ++i;
    }
    if (left)
        live_flush_now();
    arm_hold();
}

// Starts the hold of a mark already set for c's place.
void start_hold(live_mark &m, int hold_ms)
{
    m.hold_until_ms = loop_now_ms() + hold_ms;
    g_hold_timer.cb = hold_cb;
    arm_hold();
}
} // namespace

void live_hold_departure(roster_client &c, gone_by why, int hold_ms)
{
    live_mark *m = live_set_mark(c, kAssertLeaving, why);
    if (!m) {
        live_depart(c, why);
        return;
    }
    start_hold(*m, hold_ms);
}

bool live_hold_reconcile(live_mark &m, roster_view &next)
{
    roster_client *c = live_find(next, m.mac);
    if (shown_directly(c)) {
        // Somewhere else: the cycle tells the roam.  Back at the extender it left: it stayed.
        // At this node's own place: its tables keep a station for a while after it went.
        return live_same_place(*c, m.rec) && live_is_local(m.rec);
    }
    const roster_client *was = roster_view_find(roster_clients, m.mac);
    if (!was || !was->online)
        return false;
    m.untabled = c == nullptr;
    if (c)
        *c = *was;
    else if (!live_insert(next, *was))
        return false;
    return true;
}

void live_hold_mesh_departures(roster_view &next)
{
    if (!live_enabled())
        return;
    for (int i = 0; i < roster_clients.count; ++i) {
        roster_client &was = roster_clients.clients[i];
        if (!was.online || was.behind_node || live_is_local(was) || !is_wireless(was))
            continue;
        roster_client *c = live_find(next, was.mac_bytes);
        if (shown_directly(c))
            continue;
        // A mark of where the client is has had its say in live_cycle_reconcile; one of its
        // address only gives way.
        const live_mark *had = live_mark_of(was.mac_bytes);
        if (had && (had->asserts & ~kAssertIpv4))
            continue;
        live_mark *m = live_set_mark(was, kAssertLeaving, gone_by::radio);
        if (!m)
            continue;
        m->untabled = c == nullptr;
        if (c)
            *c = was;
        else if (!live_insert(next, was)) {
            live_drop_mark(m);
            continue;
        }
        start_hold(*m, kLiveRoamHoldMeshMs);
    }
}

bool live_mesh_has_other_nodes()
{
    char self[13];
    snprintf(self, sizeof self, "%02X%02X%02X%02X%02X%02X", lanMAC[0], lanMAC[1], lanMAC[2],
             lanMAC[3], lanMAC[4], lanMAC[5]);
    for (int i = 0; i < kMeshDevSlots && mesh_dev_macs[i]; ++i)
        if (!mac_near_match(mesh_dev_macs[i].get(), self))
            return true;
    return false;
}

void live_holds_reset()
{
    loop_timeout_cancel(&g_hold_timer);
}
