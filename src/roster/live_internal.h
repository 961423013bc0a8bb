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

bool live_judged_by_neigh(const roster_client &c);
// The record of mac in view, or null.
roster_client *live_find(roster_view &view, const uint8_t mac[6]);
// Remembers what mac looked like before this pause's first change, and starts the pause.
void live_note_before(const uint8_t mac[6]);
live_mark *live_mark_of(const uint8_t mac[6]);
void live_drop_mark(live_mark *m);
// Online from now on, the time kept as the cycle's view keeps it.
void live_online_from_now(roster_client &c);
// The client seen to go, for why.
void live_depart(roster_client &c, gone_by why);
// The address (network byte order) as dotted text; false when it cannot be made.
bool live_ipv4_text(uint32_t ip_be, char (&out)[16]);
// The neighbour half's watches and timer, forgotten.
void live_watches_reset();
