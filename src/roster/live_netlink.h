// The kernel's word on the LAN as it changes: neighbour, bridge-table and link notifications of
// route netlink, read on the daemon's loop and handed to the live view.
#pragma once

#include <cstddef>
#include <cstdint>

// Subscribes to the notifications and watches the socket on the loop; false (with an ERR line)
// when the socket cannot be had: the view then follows the cycles alone.
bool live_netlink_open();
void live_netlink_close();
// Hands every message of one datagram to the live view; bridge names the LAN bridge's
// interface index.  Exposed for the tests and the fuzz target.
void live_netlink_dispatch(const uint8_t *buf, size_t len, int32_t bridge);
