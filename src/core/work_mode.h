// Which role this node plays in the mesh: main access point (AP) or range extender (RE).
#pragma once

#include <cstdint>

// 1 when the last check_ap_mode found the sysmode setting "AP", else 0.
extern uint8_t ap_mode_flag;

// 1 for AP mode, 0 for RE mode, from the runtime repacd state; 1 when it cannot tell.
int get_sysmode();
// True when uci sysmode.sysmode.mode is exactly "AP"; false on every failure.  Sets
// ap_mode_flag.  (uci_lookup_option_string comes from lib/uci.)
bool check_ap_mode();
