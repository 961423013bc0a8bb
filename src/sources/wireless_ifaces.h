// What the node learns about itself once at start-up: its role, its LAN Ethernet ports, which
// wireless interfaces are access points of which network, and its own device identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/dev_id.h"
#include "portcfg/portcfg.h"

// Network type codes of the wireless sections ("type" option) and what
// network_type_of_ifname reports.
constexpr int kNetMain = 0;
constexpr int kNetGuest = 1;
constexpr int kNetIot = 2;
constexpr int kNetBackhaul = 3;
constexpr int kNetConfig = 4; // reported as kNetBackhaul
constexpr int kNetDefault = 5;

constexpr int kNetTypeCodes = 6;
constexpr int kRadios = 4;
// One slot per (network type code, radio index): slot = code * kRadios + radio.
constexpr int kWirelessIfaceSlots = kNetTypeCodes * kRadios;

struct wireless_iface {
    uint8_t used;
    char ifname[16]; // the section's vapname, cut to 15 characters
};
static_assert(std::is_trivially_copyable_v<wireless_iface>);

extern wireless_iface wireless_interfaces[kWirelessIfaceSlots];

// The LAN Ethernet interfaces of the port profile, in port order; the first empty name ends
// the list.
constexpr int kProfileEths = 10;
extern char profile_eths[kProfileEths][kPortcfgNameLen];

// This node's DEV_ID (at most 127 characters); copied into the device_id of its own clients.
extern char local_dev_id[kDevIdLen];

// 1 when the node started in AP mode and the DHCP hook device list was written, else 0.
extern int32_t use_dhcp_hook;
// The work mode at start-up (get_sysmode); the check cycle owns it afterwards.
extern int32_t prev_sysmode;

// The device list handed to the DHCP hook, at most 63 characters.
constexpr size_t kDhcpHookListLen = 64;

// The start-up step: role, profile ports, wireless table, DHCP hook list (AP mode only),
// work mode and device identifier, in this order.
void init_check_client_info();
// Rebuilds wireless_interfaces from the UCI package "wireless".
void wireless_interfaces_init();
// Network type of the access-point interface of that name: 0 main (also for a name in no slot),
// 1 guest, 2 IoT, 3 backhaul or config, 5 default.
int network_type_of_ifname(const char *ifname);
// "ath0:ath1:ath2" followed by ":<name>" for each profile_eths name up to the first empty one,
// cut to kDhcpHookListLen - 1 characters.
void dhcp_hook_dev_list(char (&out)[kDhcpHookListLen]);
