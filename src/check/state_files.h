// The JSON files the check cycle exchanges with the rest of the node.
#pragma once

#include "clients/client_entry.h"

// Completes the addresses, host names and client types of table's clients from the DHCP hook's
// "/tmp/dhcp_hook.file", marking each found client non-static and every client online.
void fill_ip_hostname_by_dhcp_hook(client_entry *table);
// This node's mesh level: the integer "level" of "/tmp/work_mode", 0 when it cannot be read.
int work_mode_level();
