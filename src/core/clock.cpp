#include "core/clock.h"

#include <ctime>

#include "loop/loop.h"

namespace
{
bool steered = false;
int64_t steered_wall_us = 0;
int64_t steered_mono_us = 0;

bool anchored = false;
int64_t anchor_us = 0; // wall minus monotonic

int64_t floor_seconds(int64_t us)
{
    // Floor, so a time just before the epoch is not rounded into it.
    return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

int64_t clocks_apart_us()
{
    return clock_wall_micros() - clock_monotonic_micros();
}

int64_t read_us(clockid_t id)
{
    timespec ts{};
    if (clock_gettime(id, &ts) != 0)
        return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
} // namespace

int64_t clock_wall_micros()
{
    return steered ? steered_wall_us : read_us(CLOCK_REALTIME);
}

int64_t clock_wall_seconds()
{
    return floor_seconds(clock_wall_micros());
}

int64_t clock_monotonic_micros()
{
    return steered ? steered_mono_us : read_us(CLOCK_MONOTONIC);
}

int64_t clock_monotonic_seconds()
{
    return clock_monotonic_micros() / 1000000;
}

int64_t clock_wall_of_monotonic(int64_t monotonic_seconds)
{
    if (!anchored) {
        anchor_us = clocks_apart_us();
        anchored = true;
    }
    return floor_seconds(monotonic_seconds * 1000000 + anchor_us);
}

int64_t clock_anchor_check()
{
    int64_t apart = clocks_apart_us();
    if (!anchored) {
        anchor_us = apart;
        anchored = true;
        return 0;
    }
    int64_t moved = apart - anchor_us;
    if (moved >= -kClockStepSeconds * 1000000 && moved <= kClockStepSeconds * 1000000)
        return 0;
    anchor_us = apart;
    return moved / 1000000; // at least kClockStepSeconds either way
}

bool clock_sleep_us(int64_t us)
{
    if (us < 0)
        us = 0;
    // The steered clocks move before cancellation is checked, so even a false return has advanced
    // them by us.
    if (steered) {
        clock_advance(us);
        return !loop_cancelled();
    }
    return loop_sleep_us(us);
}

void clock_steer(int64_t wall_us, int64_t monotonic_us)
{
    steered = true;
    steered_wall_us = wall_us;
    steered_mono_us = monotonic_us;
    anchored = false;
}

void clock_advance(int64_t us)
{
    steered_wall_us += us;
    steered_mono_us += us;
}

void clock_release()
{
    steered = false;
    anchored = false;
}

void clock_step_wall(int64_t us)
{
    steered_wall_us += us;
}
