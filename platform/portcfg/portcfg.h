// The node's port profile: which Ethernet interfaces are LAN ports, in the order of their
// numbers on the case.  The contract is described in platform/README.md.
#pragma once

// Width of one interface name in the profile list: 15 characters and the terminator.
constexpr int kPortcfgNameLen = 16;

extern "C" {
// Fills names[0..max-1]: the interfaces of the LAN ports ordered by port number, the rest of
// the table empty.  0 on success, -1 when the profile cannot be read (the table is then empty).
int uci_get_profile_eths(char (*names)[kPortcfgNameLen], int max);
// Stores the number of LAN ports in *num, so that port index i of the mesh settings is entry i
// of the profile list.  0 on success, -1 when the profile cannot be read (*num untouched).
int uci_get_eth_port_num(int *num);
}
