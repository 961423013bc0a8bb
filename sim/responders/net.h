// Socket plumbing shared by the simulator's responders and query tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "base/unique_fd.h"

namespace lrs
{

// The project's owned descriptor.
using Fd = unique_fd;

struct IfInfo {
    int index = 0;
    uint32_t ipv4 = 0; // host order, 0 without an address
    uint32_t mask = 0; // host order
    uint8_t mac[6] = {};
};
// What the interface has now; false when it does not exist.
bool if_info(const std::string &ifname, IfInfo &out);

// A UDP socket bound to the address (host order) and port; invalid Fd on failure, with
// the reason on standard error.
Fd udp_bound(uint32_t addr, uint16_t port, bool reuse);

bool parse_ipv4(const std::string &text, uint32_t &out); // host order
std::string ipv4_text(uint32_t addr);

// Waits up to a second for one datagram on sock and reads it into buf, with its sender.
// Returns its length, or -1 when none came, the read failed, or it did not fit buf (a
// datagram that large is no name query).
long recv_datagram(int sock, uint8_t *buf, size_t size, sockaddr_in &from);

// SIGTERM and SIGINT end the serving loops.
void install_stop_handlers();
bool stop_requested();

} // namespace lrs
