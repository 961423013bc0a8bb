// This node's own clients: the rebuild of myself_client_list, with the wired clients read from
// the bridge table port by port.
#pragma once

#include "clients/client_entry.h"
#include "sources/wireless_ifaces.h"

// The LAN port each wired entry of myself_client_list was learned on, slot for slot; written
// together with the entry by the rebuild.
extern char myself_wired_port[kClientSlots][16];
// What the last rebuild found behind each port of profile_eths: 0 no mesh node, 1 a mesh node
// (its clients are seen there, not attached), 2 the mesh's own Ethernet traffic.
extern int32_t myself_eth_status[kProfileEths];
// 1 once a rebuild (or update_myself_eth_status) has filled myself_eth_status.
extern uint8_t myself_eth_status_valid;

// Fills myself_eth_status from the port profile's settings, as every rebuild does first.
void update_myself_eth_status();

// Drops the wired entries, reads the wired clients of every LAN port of the profile, completes
// the wireless side (association list once, signal levels), refreshes the mesh device list and
// removes every entry that is a mesh node.
void update_myself_client_list();
// 1 when the interface's driver reports a PPPoE offer or a DHCP reply (the WAN side), else 0;
// an interface without such a driver counts as a LAN port.
int check_intf_wan_in_apmode(const char *ifname);
