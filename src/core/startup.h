// Start-up: the start sequence, the long-lived bus connection, the event loop and its timer.
#pragma once

#include "blob/blob.h"
#include "bus/bus.h"
#include "loop/loop.h"

// The daemon's bus connection; null until connected.
extern bus_context *ubus_ctx;
// The periodic timer of the check cycle.
extern loop_timeout l_timeout;
// The one buffer every method reply and every event is built in.
extern blob_buf reply_buf;

// Milliseconds from the end of one check cycle to the start of the next.
inline constexpr int kCheckPeriodMs = 15000;

// Discovers the LAN, then serves until the event loop ends.  0.
int lanroster_start();
// Connects, publishes the object, runs the loop, cleans up.
void arp_sniffer();
// The timer callback: one check cycle, then re-arm.
void _client_update_timeout(loop_timeout *t);
