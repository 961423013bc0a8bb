// Which neighbours are the mesh's own nodes rather than clients.
#pragma once

#include <cstdint>

// 1 when the six-byte MAC is a near match of a known mesh device or backhaul client, else 0.
int is_mesh_device_mac(const uint8_t mac[6]);
