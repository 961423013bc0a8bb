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

// Waits us microseconds, ending early when the event loop is asked to end (false then).  While
// the clock is steered the wait takes no real time and moves both clocks on by us instead.
bool clock_sleep_us(int64_t us);

// Tests: freeze both clocks at the given values (microseconds); clock_advance moves both on;
// clock_release hands back to the system clocks.
void clock_steer(int64_t wall_us, int64_t monotonic_us);
void clock_advance(int64_t us);
void clock_release();
// Tests: moves the steered wall clock alone by us, as a clock set by NTP or by hand steps.
void clock_step_wall(int64_t us);
