// Wireless clients joining and leaving this node's radios, as the radio side reports them: the
// station's MAC text and the name of the wireless interface it (dis)associated on.
#pragma once

// The event the radio service reconfigures on; sent for every event on a backhaul interface.
// A fixed text: nothing of an event goes into it.
inline constexpr char kRadioConfigureCommand[] = "ubus send radiocfgd.configure '{}'";

// A station associated on ifname.  On an access point of the main, guest or IoT network the
// client's wireless slot of myself_client_list is written (found by exact MAC text, else the
// lowest free one); on a backhaul interface the MAC joins backhaul_clients and the radio service
// is told; on any other interface nothing changes.
void wireless_client_associate(const char *mac, const char *ifname);
// A station left ifname.  Its slot is freed unless it has meanwhile associated on another band
// (a late event of the band it left); on a backhaul interface the radio service is told.
void wireless_client_disassociate(const char *mac, const char *ifname);
