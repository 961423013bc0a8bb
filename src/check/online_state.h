// The check cycle's rule for when a client that stopped answering counts as disconnected.
#pragma once

#include <cstdint>

// Consecutive missed checks after which a client counts as disconnected.  Starts at
// kMaxDisconnectCounterDefault; kept until the next valid change or a restart.
extern int32_t max_disconnect_counter_int;
inline constexpr int32_t kMaxDisconnectCounterDefault = 16;
inline constexpr int32_t kMaxDisconnectCounterLimit = 30;

// Stores value when it lies from 1 to kMaxDisconnectCounterLimit and returns true; anything
// else (negative numbers included) leaves the setting alone and returns false.
bool set_max_disconnect_counter(int32_t value);
