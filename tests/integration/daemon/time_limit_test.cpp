// The daemon behind the real broker with a tool that never returns and a Lua hook that loops:
// every call is answered within the limit plus a second, and the check cycle keeps running.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bounded_call.h"
#include "core/run_limit.h"
#include "harness.h"
#include "hooks/iot_events.h"
#include "path_scripts.h"

using namespace lrtest;

namespace
{
// The daemon runs with the product's own limit.
constexpr int kAnswerBoundMs = kRunLimitMs + 1000;

const char kPortcfg[] = "config profile 'profile'\n\toption name 'three-lan'\n"
                        "config port 'lan1'\n\toption ifname 'eth1'\n\toption port_num '1'\n"
                        "config port 'lan2'\n\toption ifname 'eth2'\n\toption port_num '2'\n"
                        "config port 'lan3'\n\toption ifname 'eth3'\n\toption port_num '3'\n";

class DaemonLimits : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.write("/etc/config/portcfg", kPortcfg);
        root.write("/etc/config/repacd", "config repacd 'repacd'\n\toption DeviceType 'AP'\n");
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
    }
    void start()
    {
        daemon = root.start_daemon({"-d"});
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    // A call and how long the answer took, in milliseconds.
    long timed_call(const std::vector<std::string> &args, run_result *r)
    {
        auto t0 = std::chrono::steady_clock::now();
        *r = root.ubus(args, 60000);
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - t0)
                                     .count());
    }

    router_root root;
    path_scripts path{root.files()};
    std::string pids = root.path("/tmp/pids");
    child broker, daemon;
};

TEST_F(DaemonLimits, AToolThatNeverReturnsCostsOneLimitPerRequestAndCycle)
{
    const std::string runs = root.path("/tmp/brctl_runs");
    path.add("brctl", "echo run >> '" + runs + "'\necho $$ >> '" + pids + "'\nexec sleep 1000\n");
    start();
    run_result r;
    long ms = timed_call({"call", "lanroster", "get_myself"}, &r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LE(ms, kAnswerBoundMs) << "get_myself waited for brctl more than once";
    printf("get_myself answered in %ld ms with brctl hung (limit %d ms)\n", ms, kRunLimitMs);
    EXPECT_NE(root.console().find("ERR: brctl did not finish within"), std::string::npos)
        << root.console();
    // Three LAN ports asked about, each failed, one start of brctl for the request.
    for (const char *port : {"eth1", "eth2", "eth3"})
        EXPECT_NE(root.console().find(std::string("ERR: Failed to get ") + port + "'s port.\n"),
                  std::string::npos)
            << port;
    EXPECT_EQ(count_of(read_file(runs), "run\n"), 1u);

    // The timer's cycle runs to its end, and the daemon answers after it.
    ASSERT_TRUE(wait_until(
        [&] {
            return root.console().find("[_client_update_timeout] timeout end(") !=
                   std::string::npos;
        },
        60000))
        << root.console();
    // The cycle too waited for brctl once (its times are whole seconds).
    const std::string console = root.console();
    const std::string start_tag = "[_client_update_timeout] timeout start(";
    const std::string end_tag = "[_client_update_timeout] timeout end(";
    long started = std::stol(console.substr(console.find(start_tag) + start_tag.size()));
    long ended = std::stol(console.substr(console.find(end_tag) + end_tag.size()));
    EXPECT_LE(ended - started, kAnswerBoundMs / 1000 + 1) << console;
    ms = timed_call({"call", "lanroster", "get_myself"}, &r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LE(ms, kAnswerBoundMs);
    EXPECT_TRUE(all_ended(pids)) << "a stopped brctl still runs";
}

TEST_F(DaemonLimits, ALoopingLuaHookIsStoppedAndTheDaemonAnswers)
{
    path.printing("unitinfo", "NODE-1\n");
    root.files().make_dirs("/usr/lib/lua/cloud_req");
    root.write(kIotScript, "function client_iot_handle() while true do end end\n");
    start();
    run_result r;
    long ms = timed_call({"call", "lanroster", "iot",
                          "{\"id\":\"d1\",\"module\":\"zigbee\",\"category\":\"sensor\","
                          "\"name\":\"door\",\"action\":\"add\"}"},
                         &r);
    EXPECT_EQ(r.out, "{\n\t\"re\": 0\n}\n") << r.err;
    EXPECT_LE(ms, kAnswerBoundMs);
    printf("iot answered in %ld ms with the hook looping (limit %d ms)\n", ms, kRunLimitMs);
    ms = timed_call({"call", "lanroster", "get_myself"}, &r);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LE(ms, kAnswerBoundMs);
    EXPECT_NE(root.console().find("client_iot_handle did not finish within"), std::string::npos)
        << root.console();
    ASSERT_TRUE(wait_until(
        [&] {
            return root.console().find("[_client_update_timeout] timeout end(") !=
                   std::string::npos;
        },
        60000))
        << "the next cycle did not run" << root.console();
}
} // namespace
