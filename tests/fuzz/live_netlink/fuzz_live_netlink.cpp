// The LAN notifications over arbitrary bytes, handed to a live view holding a wired and a
// wireless client: every message of the datagram is walked and acted on, as the daemon's loop
// does with what the kernel sends.  No probe is sent and no event leaves the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text_copy.h"
#include "roster/live_netlink.h"
#include "roster/live_view.h"
#include "roster/presence.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
roster_client client(const uint8_t mac[6], const char *wire, const char *port, const char *ip)
{
    roster_client c{};
    memcpy(c.mac_bytes, mac, 6);
    copy_text_bounded(c.wire_type, wire);
    copy_text_bounded(c.port, port);
    copy_text_bounded(c.ipv4, ip);
    copy_text_bounded(c.node, "NODE-MAIN");
    c.online = 1;
    return c;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t kWired[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    static const uint8_t kWireless[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0x55};
    presence_realtime = 1;
    presence_leave_after = 0;
    live_probe = nullptr;
    copy_text_bounded(local_dev_id, "NODE-MAIN");
    copy_text_bounded(profile_eths[0], "lo");
    myself_eth_status[0] = 0;
    myself_eth_status_valid = 1;
    roster_clients.count = 2;
    roster_clients.clients[0] = client(kWired, "wired", "lo", "192.168.1.30");
    roster_clients.clients[1] = client(kWireless, "wireless", "ath1", "192.168.1.20");
    // An exact-size copy, so reading one byte past the datagram is caught; the bridge is
    // interface 1 as the datagram's own messages may name it.
    std::vector<uint8_t> datagram(data, data + size);
    live_netlink_dispatch(datagram.data(), datagram.size(), 1);
    live_flush(nullptr, nullptr);
    live_reset();
    return 0;
}
