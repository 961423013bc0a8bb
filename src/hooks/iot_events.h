// IoT events: handed to the management layer's Lua script on the main AP only.
#pragma once

#include <cstddef>
#include <cstdint>

// The role the last successful decision found: 0 range extender (events are dropped), 1 main
// AP, 4 the mesh configuration names neither; 0 until a decision succeeds.
extern int32_t iot_sysmode;

inline constexpr char kIotScript[] = "/usr/lib/lua/cloud_req/cloud_lanroster.lua";
inline constexpr char kIotFunc[] = "client_iot_handle";
inline constexpr char kLookupOpFile[] = "/var/run/lookup_op";
// A lookup file beyond this size is not read: the mesh service writes a few node records.
inline constexpr size_t kLookupOpMaxBytes = 256 * 1024;

// Hands one event (state may be null: "" goes to Lua) to the script's client_iot_handle when
// the node is the main AP.  0 in every case.
int _client_iot_handle(const char *id, const char *module, const char *category, const char *name,
                       const char *state, const char *action);

// Decides iot_sysmode: from the IoT profile and the lookup file when they decide, else from
// repacd's DeviceType ("RE" 0, containing "AP" 1, else 4).  A failure keeps the old value.
void get_sysmode_by_uci();
// 0 (after its debug line) when iot_sysmode says range extender, else 1.
int check_iot_events();
// On an IoT-capable node with a lookup file: 1 with "AP" or "RE" in role (cut to size), after
// looking for this node's DEV_ID in the text of the first member named "0x4042...".  0 when
// this source does not decide.
int get_role_by_lookup_op(char *role, size_t size);
