// How the merged view follows the LAN between check cycles: the "presence" section of the
// "lanroster" package.
#pragma once

#include <cstdint>

inline constexpr int32_t kPresenceLeaveAfterDefault = 60;

// 1: the view follows association, neighbour, bridge and link events as they come; 0: it
// changes only at the end of a check cycle.
extern int32_t presence_realtime;
// Seconds a wired client may go unconfirmed before its failed neighbour entry makes it leave.
extern int32_t presence_leave_after;

// Reads the section; a node without it keeps the defaults (1 and 60).
void presence_settings_load();
