// A slot of the client tables as the check cycle leaves it, for building views from.
#pragma once

#include <cstdint>

#include "base/text_copy.h"
#include "clients/client_entry.h"

inline client_entry entry(const char *mac, const char *wire, const char *conn, int8_t network,
                          const char *node, const char *ip = "UNKNOWN",
                          const char *name = "UNKNOWN")
{
    client_entry e{};
    e.in_use = 1;
    e.is_online = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, wire);
    copy_text_bounded(e.connection_type, conn);
    copy_text_bounded(e.device_id, node);
    copy_text_bounded(e.ip, ip);
    copy_text_bounded(e.hostname, name);
    e.network_type = network;
    e.signal_level_2g = 1;
    e.signal_level_5g = 2;
    e.signal_level_6g = 3;
    return e;
}
