#include "portcfg/portcfg.h"

#include <cstring>

int uci_get_profile_eths(char (*names)[kPortcfgNameLen], int max)
{
    if (names && max > 0)
        memset(names, 0, sizeof names[0] * static_cast<size_t>(max));
    return -1;
}

int uci_get_eth_port_num(int *num)
{
    (void)num;
    return -1;
}
