/*
 * Drives the check timer through the event loop on a hand-moved clock, so three fifteen-second
 * periods pass without waiting. Each round stops one millisecond short of the deadline, then lands
 * on it. The debug output captured meanwhile is scanned afterwards for a start and an end line per
 * callback.
 */
#include <gtest/gtest.h>

#include <string>

#include "check/check_cycle.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "path_scripts.h"

namespace
{

int64_t g_now_ms = 1000000;
int64_t fake_clock()
{
    return g_now_ms;
}

TEST(CheckTimer, RearmsForFifteenSecondsAfterEachCycle)
{
    // A node that is onboarding: every cycle reads its work mode and stops, touching nothing.
    temp_root root;
    path_scripts path(root);
    path.printing("uci", "RE\n");
    root.write("/tmp/onboarding", "1");
    ASSERT_EQ(loop_init(), 0);
    loop_set_clock(fake_clock);
    int saved_level = g_log_level;
    g_log_level = 7;

    // The number itself, not the daemon's constant: a changed period must show up here.
    const int64_t fifteen_s = 15000;
    EXPECT_EQ(kCheckPeriodMs, fifteen_s);
    l_timeout.cb = _client_update_timeout;
    ASSERT_EQ(loop_timeout_set(&l_timeout, fifteen_s), 0);
    testing::internal::CaptureStdout();
    for (int cycle = 0; cycle < 3; ++cycle) {
        // The first deadline is 1000000 + 15000 = 1015000: at 1014999 nothing runs, at 1015000 one
        // callback does. The clock then stands still, so the re-armed timer has exactly 15000
        // left.
        g_now_ms += fifteen_s - 1;
        EXPECT_EQ(loop_run_once(0), 0) << "not due yet";
        g_now_ms += 1;
        EXPECT_EQ(loop_run_once(0), 1) << "due";
        EXPECT_TRUE(l_timeout.pending);
        EXPECT_EQ(loop_timeout_remaining(&l_timeout), fifteen_s);
    }
    std::string out = testing::internal::GetCapturedStdout();
    g_log_level = saved_level;
    loop_timeout_cancel(&l_timeout);
    loop_set_clock(nullptr);
    loop_done();

    size_t start = 0, n = 0;
    while ((start = out.find("lanroster: dbg: [_client_update_timeout] timeout start(", start)) !=
           std::string::npos) {
        size_t end = out.find("lanroster: dbg: [_client_update_timeout] timeout end(", start);
        EXPECT_NE(end, std::string::npos);
        // If no end was found, start becomes npos, the next find fails and the loop stops.
        start = end;
        ++n;
    }
    EXPECT_EQ(n, 3u) << out;
}

} // namespace
