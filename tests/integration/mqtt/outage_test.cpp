// The brokers go away and come back: the companion reconnects by itself, the same process, and
// what the MQTT broker holds afterwards is the roster as it is then.
#include <gtest/gtest.h>

#include "mqtt_env.h"

using namespace lrtest;

namespace
{
const std::string kTvState = "lanroster/client/00-00-0C-01-02-03/state";
const std::string kLampState = "lanroster/client/00-00-0C-05-05-05/state";
const re_client kLamp{"00-00-0C-05-05-05", "192.168.1.50", "lamp", "band2_4", "RE-ONE"};

class Outage : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        env.broker = env.root.start_broker();
        env.set_clients({kTv});
        env.start_daemon();
        ASSERT_TRUE(env.cycle());
    }
    void start(const std::string &broker_conf)
    {
        ASSERT_TRUE(mqtt.start(broker_conf)) << mqtt.log();
        env.settings({"option enabled '1'", "option host '127.0.0.1'",
                      "option port '" + std::to_string(mqtt.port()) + "'"});
        env.start_companion();
        ASSERT_TRUE(retained_has(kTvState + " home")) << env.companion_lines();
    }
    bool retained_has(const std::string &line, int timeout_ms = 20000)
    {
        return wait_until([&] { return mqtt.retained("#").find(line) != std::string::npos; },
                          timeout_ms);
    }
    mqtt_env env;
    mqtt_broker mqtt{env.root, "mosquitto"};
};

// Stopped for a while (30 s once, with an empty broker; shorter with persistence), with a
// join and a leave meanwhile: afterwards the broker holds the states as they are now.
TEST_F(Outage, MqttBrokerRestartsEmptyAndWithPersistence)
{
    struct Case {
        const char *conf;
        int outage_s;
    } cases[] = {
        {"", 30},
        {"persistence true\npersistence_location ", 5},
    };
    std::string persist_dir = env.root.path("/mosquitto-db/");
    env.root.files().make_dirs("/mosquitto-db");
    bool first = true;
    for (const Case &c : cases) {
        std::string conf = c.conf;
        if (!conf.empty())
            conf += persist_dir + "\nautosave_interval 1\n";
        if (first) {
            start(conf);
        } else {
            // With persistence on from the start, so the restart has something to restore.
            mqtt.stop();
            ASSERT_TRUE(mqtt.start(conf)) << mqtt.log();
            ASSERT_TRUE(retained_has(kTvState + " ")) << env.companion_lines();
        }
        first = false;
        const pid_t pid = env.companion.pid();
        env.set_clients({kTv});
        ASSERT_TRUE(env.cycle());
        mqtt.stop();
        // While it is away: the TV leaves, the lamp joins, and comes and goes a few times.
        env.set_clients({kLamp});
        ASSERT_TRUE(env.cycle());
        for (int i = 0; i < 3; ++i) {
            env.set_clients({});
            ASSERT_TRUE(env.cycle());
            env.set_clients({kLamp});
            ASSERT_TRUE(env.cycle());
        }
        std::this_thread::sleep_for(std::chrono::seconds(c.outage_s));
        ASSERT_TRUE(mqtt.start(conf)) << mqtt.log();
        EXPECT_TRUE(retained_has(kLampState + " home")) << mqtt.retained("#");
        EXPECT_TRUE(retained_has(kTvState + " not_home")) << mqtt.retained("#");
        EXPECT_TRUE(retained_has("lanroster/NODE-MAIN-1/status online"));
        EXPECT_EQ(env.companion.pid(), pid);
        int st = 0;
        EXPECT_FALSE(env.companion.wait(0, &st)) << "still running";
        // One line an outage, not one per attempt (the second case restarts the broker twice).
        const std::string lines = env.companion_lines();
        EXPECT_EQ(count_of(lines, "WARN: mqtt: lost the broker") +
                      count_of(lines, "WARN: mqtt: cannot reach the broker"),
                  1u + 2u * static_cast<size_t>(&c - cases))
            << lines;
    }
    EXPECT_EQ(env.companion_errors(), 0u) << env.companion_lines();
}

// The bus broker killed and started again (the daemon with it, as its supervisor would): the
// companion, the same process, follows the roster again.
TEST_F(Outage, BusBrokerRestart)
{
    start("");
    const pid_t pid = env.companion.pid();
    env.broker.stop(SIGKILL);
    env.daemon.stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    env.broker = env.root.start_broker();
    env.set_clients({kTv, kLamp});
    env.start_daemon();
    ASSERT_TRUE(env.cycle());
    EXPECT_TRUE(retained_has(kLampState + " home")) << env.companion_lines();
    EXPECT_TRUE(wait_until([&] {
        return env.companion_lines().find("connected to the bus") != std::string::npos;
    })) << env.companion_lines();
    EXPECT_EQ(env.companion.pid(), pid);
    // And the events again.
    env.set_clients({kTv});
    ASSERT_TRUE(env.cycle());
    EXPECT_TRUE(retained_has(kLampState + " not_home")) << mqtt.retained("#");
    EXPECT_EQ(env.companion_errors(), 0u) << env.companion_lines();
}
} // namespace
