// The daemon's one clock: wall and monotonic time, which tests can steer.
#pragma once

#include <cstdint>

// Seconds since the epoch.
int64_t clock_wall_seconds();
// Microseconds since the epoch.
int64_t clock_wall_micros();
// Seconds on a clock that never jumps (time since some fixed point, not the date).
int64_t clock_monotonic_seconds();

// Microseconds on the clock that never jumps.
int64_t clock_monotonic_micros();

// Times that are shown or stored are taken on the monotonic clock and turned into wall time
// through an anchor (the difference of the two clocks), so that a step of the date, at NTP sync
// on a router without a battery-backed clock, moves them all with it.

// A move of the wall clock against the monotonic one by more than this is a step; less is
// NTP's slewing and rounding, which must not make shown times wobble.
constexpr int64_t kClockStepSeconds = 3;
// The wall-clock second of a moment of this run given in monotonic seconds, under the anchor
// (taken at the first use).
int64_t clock_wall_of_monotonic(int64_t monotonic_seconds);
// Compares the clocks with the anchor: after a step, re-anchors and returns the step in
// seconds (never 0 then); 0 when the wall clock has not stepped.
int64_t clock_anchor_check();

// Waits us microseconds, ending early when the event loop is asked to end (false then).  While
// the clock is steered the wait takes no real time and moves both clocks on by us instead.
bool clock_sleep_us(int64_t us);

// Tests: freeze both clocks at the given values (microseconds); clock_advance moves both on;
// clock_release hands back to the system clocks.  Both take the anchor afresh at its next use.
void clock_steer(int64_t wall_us, int64_t monotonic_us);
void clock_advance(int64_t us);
void clock_release();
// Tests: moves the steered wall clock alone by us, as a clock set by NTP or by hand steps.
void clock_step_wall(int64_t us);
