// What changed in the merged client view from one check cycle to the next, told on the bus as
// "lanroster.client" events.
#pragma once

#include <cstddef>
#include <cstdint>

#include "roster/client_view.h"

inline constexpr char kClientEventName[] = "lanroster.client";

enum class roster_change : uint8_t { none, join, leave, roam, update };

// The event a client's record calls for: join when it comes online (or appears online), leave
// when it goes offline (or disappears while online), roam when an online client changes node,
// port or band, update when it changes an address or its name.  Nothing else (signal, times,
// an offline client's fields) is a change.
roster_change roster_classify(const roster_client *before, const roster_client *after);
// "join", "leave", "roam", "update", or "" for none.
const char *roster_change_name(roster_change change);

typedef void (*roster_change_fn)(roster_change change, const roster_client &client, void *ctx);
// Calls fn, in MAC order, for every client whose record changed between the two views; a
// client that disappeared is passed as it was, offline.  Returns the number of calls.
size_t roster_diff(const roster_view &before, const roster_view &after, roster_change_fn fn,
                   void *ctx);

// Sends one "lanroster.client" event: the action and the client's table.  False when the
// event was lost with the connection (or the broker is away), so listeners must be told again.
bool roster_send_event(roster_change change, const roster_client &client);
// A change told outside the cycle that could not go out: listeners still know the client as it
// was before it (before, or absent when null), and the next cycle tells the change once.
void roster_live_untold(const uint8_t mac[6], const roster_client *before);
// What listeners know after a diff from told to next in which the events of the clients named
// in untold (MAC bytes) could not go out: next's record of every client, except that an untold
// client keeps its record in told, or stays absent.  A diff from out to next then calls for
// exactly the untold events again.
void roster_keep_told(const roster_view &told, const roster_view &next, const uint8_t (*untold)[6],
                      size_t untold_count, roster_view &out);

// Events sent since start.
extern int32_t roster_events_sent;

// A neighbour dump the cycle made for itself after its tables took their final form: the cycle's
// end takes its IPv6 entries instead of dumping the table once more.
void roster_neigh_dump_seen(const uint8_t *buf, size_t len);
// The end of a check cycle: rebuilds roster_clients from the cycle's tables and the cycle's last
// neighbour dump (a fresh one when the cycle made none), sends one event per changed client, and
// writes the history when it is due.  main_ap: the cycle ran in the main AP's order (its table
// tells who is online).
void roster_cycle_end(bool main_ap);
// Start-up (the history file) and the clean exit (its last write).
void roster_start();
void roster_stop();
