// The MAC addresses of the mesh's own equipment: the devices the sync service knows and the
// stations seen on this node's backhaul interfaces.
#pragma once

#include <cstdio>
#include <type_traits>

#include "base/owned.h"

constexpr int kMeshDevSlots = 32;
// Digits kept of a mesh device's MAC text and of a backhaul client's.
constexpr size_t kMeshDevDigits = 17;
constexpr size_t kBackhaulDigits = 23;

// Filled from slot 0 up; the first empty slot ends the list.  Each text holds only the
// hexadecimal digits of the device's MAC, upper case.
extern unique_text mesh_dev_macs[kMeshDevSlots];

// A backhaul station; new ones go to the head of the list, which owns its nodes.
struct backhaul_client {
    char mac[kBackhaulDigits + 1];
    backhaul_client *next;
};
static_assert(std::is_trivially_copyable_v<backhaul_client>);
extern backhaul_client *backhaul_clients;

// Refills mesh_dev_macs from "ubus call sync list".  When the service cannot be asked, the
// list keeps what it held.  Returns 0.
int update_mesh_dev();
// Reads sync list output from f into slots (emptied first): one text per line naming "mac",
// at most kMeshDevSlots of them.  Returns the number stored.
int read_sync_list(FILE *f, unique_text (&slots)[kMeshDevSlots]);

// Adds the station's MAC to backhaul_clients unless a near match is there already.
void add_backhaul_client(const char *mac);
// Whether the MAC text is a near match of a mesh device.
bool is_mesh_device(const char *mac);
// Whether the mesh MAC text (digits only) is a near match of a backhaul client.
bool is_backhaul_client(const char *mac);

// Two MAC texts name one device when, read as hexadecimal numbers, their low 40 bits differ
// by at most 4: a mesh node gives its radios and ports consecutive addresses, and may set the
// locally administered bit in the first byte.
bool mac_near_match(const char *a, const char *b);

// Releases both lists, at shut-down.
void free_mesh_lists();
