// Which clients the roster still remembers: its history file, read (never written) to tell a
// client that left from one that was forgotten.
#pragma once

#include <cstdint>

// Reads the history named by the "history" section of the "lanroster" settings when it changed
// since the last call.  1 when it was (re)read, 0 when unchanged, -1 when it cannot be read (then
// nobody counts as forgotten).
int mqtt_history_refresh();
// Whether the last history read holds mac; true when no history could be read.
bool mqtt_history_remembers(const uint8_t mac[6]);
