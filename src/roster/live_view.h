// The merged view between check cycles: what association, lease, neighbour, bridge and link
// events tell is written into roster_clients at once and told as "lanroster.client" events
// after a short pause, so one change gives one event; the next cycle's tables then reconcile it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mac_index.h"
#include "legacy/neigh_walk.h"
#include "roster/client_view.h"
#include "roster/view_events.h"

// The pause that gathers what one change sets off (an association and its first ARP, a cable
// and its lease) into one event.
inline constexpr int kLiveCoalesceMs = 150;
// Check cycles that an event's word on a client outlasts while the tables do not show it yet.
inline constexpr int kLiveMarkCycles = 2;
// How long a wireless client's departure from one mesh node waits for another node's word
// that it is there, so that a roam is told as one roam rather than a leave and a join: after a
// disassociation from the main AP's own radio (its plain leave is still told within a second),
// and after an extender's report no longer holds it (an extender's report of the new place
// may come a moment after the old one's).
inline constexpr int kLiveRoamHoldMs = 500;
inline constexpr int kLiveRoamHoldMeshMs = 1500;

// A unicast ARP request to a stale neighbour entry's address and MAC (set by the netlink
// side); null leaves stale entries unprobed.
typedef void (*live_probe_fn)(int32_t ifindex, const uint8_t ipv4[4], const uint8_t mac[6]);
extern live_probe_fn live_probe;

// True when the view follows events (presence_realtime), checked by every entry point below.
bool live_enabled();

// A station (dis)associated on ifname, after the client tables took it.
void live_wireless_associate(const char *mac, const char *ifname);
void live_wireless_disassociate(const char *mac, const char *ifname);
// The legacy list was rebuilt for the DHCP server's script: new addresses and names.
void live_leases_updated();
// One neighbour message of the LAN bridge (IPv4 or IPv6), now_ms on loop_now_ms.
void live_neigh_event(const neigh_record &rec);
// The bridge learned (or moved) mac on its port port.
void live_fdb_learned(const uint8_t mac[6], const char *port);
// The LAN port lost its carrier.
void live_carrier_lost(const char *port);

// Tells what is still gathered now, without waiting for the pause: fn for every client whose
// record changed since the pause began, in the order of their first change.  Returns the calls.
size_t live_flush(roster_change_fn fn, void *ctx);
// live_flush with "lanroster.client" events; what the pause's timer runs.
void live_flush_now();
// For the cycle's build: a client the events saw go while the tables still hold it.
bool live_held_offline(const roster_client &c);
// After the cycle's build: what events told and the tables do not show yet is laid over next;
// what the tables now agree with (or have not shown for kLiveMarkCycles cycles) is forgotten.
// answering: the MACs of the neighbour entries the clients have lately answered for, as the
// build had them (null without a dump).
void live_cycle_reconcile(roster_view &next, const mac_index *answering);

// For the main AP's cycle, after live_cycle_reconcile: a wireless client that another mesh node
// held and that next shows at no node directly (its extender reports it no longer; what is left
// is its MAC behind a node's uplink) has gone from there.  It stays in next as it was for
// kLiveRoamHoldMeshMs, and then leaves unless a node has shown it meanwhile.
void live_hold_mesh_departures(roster_view &next);

// Forgets every mark, watch and pending change and stops the timers.
void live_reset();
// What is held, for tests and benchmarks.
size_t live_mark_count();
size_t live_watch_count();
