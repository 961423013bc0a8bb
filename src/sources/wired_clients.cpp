#include "sources/wired_clients.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "base/owned.h"
#include "base/text_copy.h"
#include "base/unique_fd.h"
#include "clients/client_entry.h"
#include "core/command.h"
#include "core/util.h"
#include "legacy/bridge_tables.h"
#include "log/log.h"
#include "mesh/mesh_dev.h"
#include "portcfg/portcfg.h"
#include "sources/signal_levels.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

char myself_wired_port[kClientSlots][16];
int32_t myself_eth_status[kProfileEths];
uint8_t myself_eth_status_valid = 0;

namespace
{
// Bounds eth_status and the walks over profile_eths, so it must not exceed kProfileEths.
constexpr int kEthPorts = 10;
constexpr unsigned long kPrivFlagsRequest = 0x89D1;
constexpr uint32_t kWanBits = 0x3000000;

// The ports that lead to another mesh node (1), or carry the mesh's own Ethernet traffic (2).
void fill_eth_status_list(int32_t eth_status[kEthPorts])
{
    // Stays empty unless the mesh's Ethernet traffic is active, and an empty name matches no named
    // port, so no such port gets status 2.
    char traffic_eth_interface[24] = {};
    char value[24] = {};
    if (uci_get_value("repacd.repacd.TrafficEthActive", value, sizeof value) == 0 &&
        strcmp(value, "1") == 0 &&
        uci_get_value("repacd.repacd.TrafficEthInterface", traffic_eth_interface,
                      sizeof traffic_eth_interface) == 0)
        log_dbg("fill_eth_status_list", "traffic_eth_interface is %s\n", traffic_eth_interface);

    char neigh[24] = {};
    // Without a readable, nonzero mask the caller's zeros stand, even for the traffic interface.
    if (uci_get_value("repacd.repacd.eth_HasNeigh", neigh, sizeof neigh) != 0)
        return;
    long bits = strtol(neigh, nullptr, 10);
    int32_t ports = 0;
    if (bits == 0 || uci_get_eth_port_num(&ports) != 0)
        return;
    for (int i = 0; i < ports && i < kEthPorts; ++i) {
        // Bit i stands for profile_eths[i]. With "5" (binary 101), three ports and the traffic
        // interface in row 2, the statuses become 1, 0, 2.
        if (!((static_cast<unsigned long>(bits) >> i) & 1))
            eth_status[i] = 0;
        else
            eth_status[i] = strncmp(profile_eths[i], traffic_eth_interface, 16) == 0 ? 2 : 1;
    }
}

// Every non-local MAC the bridge learned on ifname's port, as wired clients of this node.
void get_ethx_neigh_mac(const char *ifname, int32_t status)
{
    static const char kTag[] = "get_ethx_neigh_mac";
    int port = get_bridge_port(ifname);
    if (port < 0)
        return;
    log_dbg(kTag, "eth_port_id is %d.\n", port);
    unique_file out = run_command_output("brctl showmacs br-lan").out;
    if (!out) {
        log_err("Failed to get %s's neigh mac.\n", ifname);
        return;
    }
    char line[64];
    if (!fgets(line, sizeof line, out.get()))
        return;
    while (fgets(line, sizeof line, out.get())) {
        log_dbg(kTag, "line is *%s*\n", line);
        int line_port = -1;
        char mac[18] = {}, local[4] = {};
        if (sscanf(line, "%d %17s %3s", &line_port, mac, local) < 1)
            line_port = -1;
        if (line_port != port || strcmp(local, "yes") == 0)
            continue;
        for (char *p = mac; *p; ++p) {
            if (*p >= 'a' && *p <= 'f')
                *p = static_cast<char>(*p - 'a' + 'A');
            else if (*p == ':')
                *p = '-';
        }
        int slot = client_table_find_free(myself_client_list, kClientSlots);
        if (slot < 0) {
            log_err("Can't find an idle client pos.\n");
            return;
        }
        client_entry &e = myself_client_list[slot];
        memset(&e, 0, sizeof e);
        e.in_use = 1;
        copy_text_bounded(e.mac, mac);
        e.source_type = status == 1 ? 1 : 0;
        copy_text_bounded(e.wire_type, "wired");
        copy_text_bounded(e.connection_type, "wired");
        copy_text_bounded(e.ip, "UNKNOWN");
        copy_text_bounded(e.hostname, "UNKNOWN");
        copy_text_bounded(e.device_id, local_dev_id);
        copy_text_bounded(myself_wired_port[slot], ifname);
    }
}

void fill_wired_client(const int32_t eth_status[kEthPorts])
{
    log_dbg("fill_wired_client", "wired_eth_list size is %d\n", kEthPorts);
    for (int i = 0; i < kEthPorts && profile_eths[i][0]; ++i) {
        // One byte more than the 16 copied, so a name that fills them all is still terminated.
        char name[17] = {};
        memcpy(name, profile_eths[i], 16);
        if (check_intf_wan_in_apmode(name)) {
            log_dbg("fill_wired_client", "interface %s is in WAN, skip it.\n", name);
            continue;
        }
        if (eth_status[i] == 2) {
            log_dbg("get_ethx_neigh_mac", "Interface %s is forward eth backhaul, skip it.\n", name);
            continue;
        }
        get_ethx_neigh_mac(name, eth_status[i]);
    }
}
} // namespace

int check_intf_wan_in_apmode(const char *ifname)
{
    static const char kTag[] = "check_intf_wan_in_apmode";
    // The socket only serves as a handle for the ioctl; nothing is sent through it.
    unique_fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        perror("socket error");
        return 0;
    }
    ifreq ifr{};
    copy_text_bounded(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
    if (ioctl(sock.get(), kPrivFlagsRequest, &ifr) < 0) {
        perror("ioctl get error");
        return 0;
    }
    uint32_t flags = 0;
    // The driver's answer is taken from the first four bytes of the request's union; either bit of
    // kWanBits is enough for WAN.
    memcpy(&flags, &ifr.ifr_ifru, sizeof flags);
    bool wan = (flags & kWanBits) != 0;
    if (wan)
        log_dbg(kTag, "%s has recieved PADO or DHCP reply!\n", ifname);
    else
        log_dbg(kTag, "%s has not recieved PADO or DHCP reply!\n", ifname);
    log_dbg(kTag, "Get intf %s priv flags is 0x%x, %s WanDev\n", ifname, flags, wan ? "IS" : "NOT");
    return wan ? 1 : 0;
}

void update_myself_eth_status()
{
    int32_t eth_status[kEthPorts] = {};
    fill_eth_status_list(eth_status);
    static_assert(kProfileEths == kEthPorts);
    memcpy(myself_eth_status, eth_status, sizeof myself_eth_status);
    myself_eth_status_valid = 1;
}

void update_myself_client_list()
{
    for (client_entry &e : myself_client_list)
        if (e.in_use && strcmp(e.wire_type, "wired") == 0)
            memset(&e, 0, sizeof e);
    update_myself_eth_status();
    fill_wired_client(myself_eth_status);
    if (wireless_fill_pending) {
        wireless_fill_pending = 0;
        fill_wireless_client(myself_client_list, kClientSlots);
    }
    fill_signal_client();
    update_mesh_dev();
    for (client_entry &e : myself_client_list)
        if (e.in_use && is_mesh_device(e.mac))
            memset(&e, 0, sizeof e);
}
