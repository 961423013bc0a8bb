// What the live view's two halves share: the records of roster_clients as events change them,
// and the marks that tell the next cycles what the events said.  Private to roster/.
#pragma once

#include <cstdint>

#include "roster/live_view.h"

// What an event said of a client that the tables may not show yet.
enum : uint8_t {
    kAssertOnline = 1 << 0, // online at rec's place
    kAssertOffline = 1 << 1,
    kAssertIpv4 = 1 << 2, // rec's ipv4
    // Leaving rec's place: told as a leave once hold_until_ms has come, unless another node
    // shows the client first (a roam) or its own node shows it again.
    kAssertLeaving = 1 << 3,
};
// Why a client was seen to go: only a fresh answer from the client itself undoes a leave that
// its neighbour entry told; a disassociation or a pulled cable is undone by a new arrival.
enum class gone_by : uint8_t { none, radio, neigh, carrier };

struct live_mark {
    uint8_t mac[6];
    uint8_t asserts;
    gone_by why;
    uint8_t cycles;        // cycles that did not show what it asserts
    bool held;             // the last build kept the client offline for it
    int64_t hold_until_ms; // loop_now_ms, while kAssertLeaving
    bool untabled;         // kAssertLeaving: the last build had no record of the client
    roster_client rec;
};
static_assert(std::is_trivially_copyable_v<live_mark>);

bool live_judged_by_neigh(const roster_client &c);
bool live_same_place(const roster_client &a, const roster_client &b);
// The client hangs off this node.
bool live_is_local(const roster_client &c);
// The record of mac in view, or null.
roster_client *live_find(roster_view &view, const uint8_t mac[6]);
// Remembers what mac looked like before this pause's first change, and starts the pause.
void live_note_before(const uint8_t mac[6]);
live_mark *live_mark_of(const uint8_t mac[6]);
// The one mark of rec's MAC, replacing what an earlier event said of it; null when full.
live_mark *live_set_mark(const roster_client &rec, uint8_t asserts, gone_by why);
void live_drop_mark(live_mark *m);
// The marks as a table, for walks that may drop the mark in hand (the last one takes its place).
int live_mark_total();
live_mark &live_mark_at(int i);
// Inserts rec in MAC order; null when the view is full.
roster_client *live_insert(roster_view &view, const roster_client &rec);
// Online from now on, the time kept as the cycle's view keeps it.
void live_online_from_now(roster_client &c);
// The client seen to go, for why.
void live_depart(roster_client &c, gone_by why);
// The address (network byte order) as dotted text; false when it cannot be made.
bool live_ipv4_text(uint32_t ip_be, char (&out)[16]);
// The neighbour half's watches and timer, forgotten.
void live_watches_reset();

// The wireless client c leaves its place: told once hold_ms have passed without another mesh
// node's word that it is there.
void live_hold_departure(roster_client &c, gone_by why, int hold_ms);
// What the cycle's build next makes of a kAssertLeaving mark: false once the mark is done (the
// client turned up elsewhere or back at its extender); while it holds, the client stays in
// next as the view had it.
bool live_hold_reconcile(live_mark &m, roster_view &next);
// True on the main AP when the mesh device list names a node other than this one.
bool live_mesh_has_other_nodes();
// The hold's timer, stopped.
void live_holds_reset();
