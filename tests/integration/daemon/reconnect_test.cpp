// The daemon and its broker: a broker killed and started again, and one that stops reading for
// a while.  The daemon stays the same process, serves both objects again and keeps cycling.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "harness.h"

using namespace lrtest;

namespace
{

const char kCycleEnd[] = "[_client_update_timeout] timeout end(";

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class DaemonBroker : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        daemon = root.start_daemon({"-d"});
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
        ASSERT_TRUE(root.wait_for_object("lanroster.clients")) << root.console();
    }
    void TearDown() override
    {
        if (broker.running())
            kill(broker.pid(), SIGCONT);
    }
    bool daemon_alive() { return daemon.running() && kill(daemon.pid(), 0) == 0 && !exited(); }
    bool exited()
    {
        int st;
        return daemon.wait(0, &st);
    }
    // Both objects answer.
    bool serves()
    {
        return root.ubus({"-t", "2", "call", "lanroster", "get_myself"}, 5000).exit_code == 0 &&
               root.ubus({"-t", "2", "call", "lanroster.clients", "list"}, 5000).exit_code == 0;
    }
    router_root root;
    child broker;
    child daemon;
};

TEST_F(DaemonBroker, BrokerKilledAndStartedAgainFindsTheSameDaemonServing)
{
    pid_t pid = daemon.pid();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        broker.stop(SIGKILL);
        // Long enough for a daemon that exits on the loss to have done so.
        ASSERT_FALSE(wait_until([&] { return !daemon_alive(); }, 3000)) << root.console();
        EXPECT_EQ(count_of(root.console(), "lanroster has been finished"), 0u);
        auto back = std::chrono::steady_clock::now();
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(wait_until([&] { return serves(); }, 15000)) << root.console();
        printf("   broker back -> both objects answer after %.2f s\n", seconds_since(back));
        EXPECT_EQ(daemon.pid(), pid);
        EXPECT_TRUE(daemon_alive());
    }
    EXPECT_EQ(count_of(root.console(), "lanroster: NOTE: Reconnected to ubus\n"), 2u);
    EXPECT_EQ(count_of(root.console(), "lanroster: WARN: Lost the connection to ubus"), 2u);
}

TEST_F(DaemonBroker, StoppedBrokerLetsTheCycleRunAndIsServedOnceItReadsAgain)
{
    std::string before = root.console();
    size_t cycles = count_of(before, kCycleEnd);
    ASSERT_EQ(kill(broker.pid(), SIGSTOP), 0);
    // A cycle waits on the broker several times (the mesh list, events); each wait ends.
    ASSERT_TRUE(wait_until([&] { return count_of(root.console(), kCycleEnd) > cycles; }, 60000))
        << "no check cycle ended while the broker was stopped";
    auto back = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(broker.pid(), SIGCONT), 0);
    ASSERT_TRUE(wait_until(
        [&] {
            return root.ubus({"-t", "1", "call", "lanroster", "get_myself"}, 5000).exit_code == 0;
        },
        20000))
        << root.console();
    printf("   broker reads again -> get_myself answered after %.2f s (wait limit 3 s)\n",
           seconds_since(back));
    EXPECT_TRUE(daemon_alive());
    EXPECT_TRUE(wait_until([&] { return serves(); }, 10000));
}

} // namespace
