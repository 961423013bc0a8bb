/*
 * Formats a MAC as twelve hex digits and asks both mesh lookups about it.
 */
#include "legacy/mesh_filter.h"

#include "core/mac_text.h"
#include "mesh/mesh_dev.h"

int is_mesh_device_mac(const uint8_t mac[6])
{
    if (!mac)
        return 0;
    char key[13];
    mac_to_hex12_upper(mac, key);
    return is_mesh_device(key) || is_backhaul_client(key) ? 1 : 0;
}
