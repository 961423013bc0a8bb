#include "sources/wireless_ifaces.h"

wireless_iface wireless_interfaces[kWirelessIfaceSlots];
char profile_eths[kProfileEths][kPortcfgNameLen];
char local_dev_id[kDevIdLen];
int32_t use_dhcp_hook = 0;
int32_t prev_sysmode = 0;

void init_check_client_info() {}
void wireless_interfaces_init() {}
int network_type_of_ifname(const char *)
{
    return kNetMain;
}
void dhcp_hook_dev_list(char (&out)[kDhcpHookListLen])
{
    out[0] = '\0';
}
