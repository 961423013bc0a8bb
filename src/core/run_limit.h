// Time limits on what the programs wait for on their one thread: commands and Lua hooks.
#pragma once

#include <cstdint>

// How long one command or one Lua hook call may run before it is stopped and counts as failed.
inline constexpr int kRunLimitMs = 5000;

int run_limit_ms();
// Tests shorten the limit; 0 or less restores kRunLimitMs.
void set_run_limit_ms(int ms);

// Microseconds on the system's monotonic clock.  Limits are real time: a steered daemon clock
// must not stretch or stop them.
int64_t run_limit_now_us();

// One unit of the loop's work: a method call, a check cycle, an upload batch.  Within it a tool
// or hook that ran into the limit once fails at once on its later calls, so one hung tool costs
// one limit per pass rather than one per call (a rebuild asks brctl once per LAN port).  Passes
// nest; when the outermost one ends, everything is tried afresh.
class run_pass
{
  public:
    run_pass();
    ~run_pass();
    run_pass(const run_pass &) = delete;
    run_pass &operator=(const run_pass &) = delete;
};

// Whether key (a program name, a script path, a hook's name) ran into the limit in this pass.
bool run_stalled(const char *key);
// Records that key ran into the limit; outside a pass nothing is remembered.
void run_mark_stalled(const char *key);
