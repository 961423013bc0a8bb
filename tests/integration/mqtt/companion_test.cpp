// What lanroster_mqtt puts on the broker: the retained states and discovery configs of the
// clients it tracks, the events, withdrawals, and its refusal of bad settings.
#include <gtest/gtest.h>

#include "mqtt_env.h"

using namespace lrtest;

namespace
{
// Runs the MQTT companion against two real brokers, ubus and MQTT, in one private root, and judges
// it from outside by the retained messages, the MQTT broker's log and the companion's console
// lines. The fixture brings up only the brokers. A test that needs clients sets the client list,
// starts the daemon and runs a check cycle before it writes the settings and starts the companion,
// while the tests of refusal and idling start the companion alone. The results arrive
// asynchronously, so a check polls for its sign first and then looks at a snapshot.
const std::string kTvTopic = "lanroster/client/00-00-0C-01-02-03";
// The MAC of kTvTopic in a second form, lower case without separators: 00-00-0C-01-02-03 becomes
// 00000c010203.
const std::string kTvConfig = "homeassistant/device_tracker/lanroster_00000c010203/config";

class Companion : public ::testing::Test
{
  protected:
    // A failed ASSERT here makes gtest skip the test body, so a test never runs without its MQTT
    // broker.
    void SetUp() override
    {
        env.broker = env.root.start_broker();
        ASSERT_TRUE(mqtt.start()) << mqtt.log();
    }
    // The host must stay the second entry, because the bad settings test erases it by position.
    // The extra lines go last so that they can override the ones given here.
    std::vector<std::string> enabled(std::vector<std::string> extra = {})
    {
        std::vector<std::string> lines{"option enabled '1'", "option host '127.0.0.1'",
                                       "option port '" + std::to_string(mqtt.port()) + "'"};
        lines.insert(lines.end(), extra.begin(), extra.end());
        return lines;
    }
    // Polls for up to the 10 s default of wait_until. The match is a plain substring of the dump,
    // so line may be a whole "topic payload" pair or just a piece of the JSON.
    bool retained_has(const std::string &line)
    {
        return wait_until([&] { return mqtt.retained("#").find(line) != std::string::npos; });
    }
    // Returns true at the first dump without the text, so it proves a withdrawal only when the
    // text was on the broker before.
    bool retained_lacks(const std::string &text)
    {
        return wait_until([&] { return mqtt.retained("#").find(text) == std::string::npos; });
    }
    mqtt_env env;
    // Built from env.root, so it has to be declared after env; members are destroyed in reverse
    // order, which also ends it before the root goes.
    mqtt_broker mqtt{env.root, "mosquitto"};
};

TEST_F(Companion, PublishesTrackedClientsWithDiscoveryAndFollowsEvents)
{
    // The cycle is run before the companion starts, so the clients must reach it through its own
    // reading of the roster and not through a join event.
    env.set_clients({kTv, kPad, kNameless});
    env.start_daemon();
    ASSERT_TRUE(env.cycle());
    env.settings(enabled());
    env.start_companion();

    ASSERT_TRUE(retained_has("lanroster/NODE-MAIN-1/status online")) << env.companion_lines();
    ASSERT_TRUE(retained_has(kTvTopic + "/state home")) << mqtt.retained("#");
    std::string all = mqtt.retained("#");
    EXPECT_NE(all.find(kTvTopic + " {\"mac\":\"00-00-0C-01-02-03\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"hostname\":\"tv\""), std::string::npos) << all;
    // "named": the pad has a locally administered MAC, the third client no name.
    EXPECT_EQ(all.find("06-11-22-33-44-55"), std::string::npos) << all;
    EXPECT_EQ(all.find("00-00-0C-0A-0B-0C"), std::string::npos) << all;
    // The space and brace after the topic pick the message with a JSON body on exactly this topic.
    size_t config = all.find(kTvConfig + " {");
    ASSERT_NE(config, std::string::npos) << all;
    // Cuts out this one message, up to its newline, so that a field such as the name cannot be
    // matched in another topic's payload.
    std::string line = all.substr(config, all.find('\n', config) - config);
    // Slashes inside the JSON are escaped, so topics are looked for with a backslash before each
    // slash. The connections entry needs a third form of the MAC, lower case with colons.
    for (const char *field : {"\"name\":\"tv\"", "\"unique_id\":\"lanroster_00000c010203\"",
                              "\"state_topic\":\"lanroster\\/client\\/00-00-0C-01-02-03\\/state\"",
                              "\"source_type\":\"router\"", "\"payload_home\":\"home\"",
                              "\"payload_not_home\":\"not_home\"",
                              "\"availability_topic\":\"lanroster\\/NODE-MAIN-1\\/status\"",
                              "\"connections\":[[\"mac\",\"00:00:0c:01:02:03\"]]",
                              "\"manufacturer\":\"Cisco Systems, Inc\""})
        EXPECT_NE(line.find(field), std::string::npos) << field << "\n" << line;

    // A join, a roam and a leave: each an event, and the state follows.
    child events = mqtt.subscribe("lanroster/event", "/events.out");
    ASSERT_TRUE(wait_until([&] { return count_of(mqtt.log(), "New client connected") >= 2; }))
        << mqtt.log();
    re_client roamed = kTv;
    roamed.node = "RE-TWO";
    // The same MAC under another node is what makes this a roam instead of a leave and a join. The
    // nameless client drops out of the list in the same step.
    env.set_clients({roamed, kPad});
    ASSERT_TRUE(env.cycle());
    // The end of the daemon's cycle does not mean that the event has already passed through the
    // companion and the MQTT broker, so the subscriber's file is polled.
    ASSERT_TRUE(wait_until([&] {
        return read_file(env.root.path("/events.out")).find("\"action\":\"roam\"") !=
               std::string::npos;
    })) << read_file(env.root.path("/events.out"));
    EXPECT_TRUE(retained_has("\"node\":\"RE-TWO\""));
    env.set_clients({kPad});
    ASSERT_TRUE(env.cycle());
    EXPECT_TRUE(retained_has(kTvTopic + "/state not_home")) << mqtt.retained("#");
    std::string seen = read_file(env.root.path("/events.out"));
    EXPECT_NE(
        seen.find(
            "lanroster/event {\"action\":\"leave\",\"client\":{\"mac\":\"00-00-0C-01-02-03\""),
        std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("06-11-22-33-44-55"), std::string::npos) << "an untracked client's event";

    // Gone from the view but remembered by the roster: still there, not_home, with its config,
    // also once the list after the leave has been read.
    ASSERT_TRUE(wait_until([&] { return count_of(env.companion_lines(), "clients known") >= 3; }))
        << env.companion_lines();
    all = mqtt.retained("#");
    EXPECT_NE(all.find(kTvConfig + " {"), std::string::npos) << all;
    EXPECT_NE(all.find(kTvTopic + "/state not_home"), std::string::npos) << all;
    EXPECT_NE(all.find("\"online\":false"), std::string::npos) << all;

    // Forgotten: out of the roster's history too; its state and config go from the broker.
    ASSERT_EQ(
        env.root.ubus({"call", "lanroster.clients", "forget", R"({"mac":"00-00-0C-01-02-03"})"})
            .exit_code,
        0);
    // The history is written at the next cycle (the interval is 1 s here).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The pause of 1100 ms is longer than the 1 s interval, so the history is due for writing in
    // this cycle.
    ASSERT_TRUE(env.cycle());
    // One search covers both topics: the config topic has the MAC without dashes, but its payload
    // holds the state topic with the dashed form.
    EXPECT_TRUE(retained_lacks("00-00-0C-01-02-03")) << mqtt.retained("#");
    EXPECT_EQ(env.companion_errors(), 0u) << env.companion_lines();
}

TEST_F(Companion, TrackSettingsAndReload)
{
    env.set_clients({kTv, kPad, kNameless});
    env.start_daemon();
    ASSERT_TRUE(env.cycle());
    // The rows run in order against one companion and one MQTT broker, so each starts from what
    // the row before left retained. The last row sets no track option and expects the pad to go,
    // as under "named".
    struct Case {
        std::vector<std::string> lines;
        // A trailing space in an entry ends the topic, so it matches the client's own message and
        // not the one under /state.
        std::vector<std::string> present, absent;
    } cases[] = {
        {{"option track 'all'"},
         {"00-00-0C-01-02-03", "06-11-22-33-44-55", "00-00-0C-0A-0B-0C"},
         {}},
        {{"list track '06:11:22:33:44:55'", "list track '00-00-0c-0a-0b-0c'"},
         {"06-11-22-33-44-55", "00-00-0C-0A-0B-0C"},
         {"00-00-0C-01-02-03"}},
        {{"option track 'all'", "option discovery '0'"},
         {"lanroster/client/06-11-22-33-44-55 "},
         {"homeassistant/"}},
        {{"option topic_prefix 'home/lan'", "option discovery_prefix 'ha'"},
         {"home/lan/client/00-00-0C-01-02-03 ", "ha/device_tracker/lanroster_00000c010203/config",
          "home/lan/NODE-MAIN-1/status online"},
         {"06-11-22-33-44-55"}},
    };
    bool started = false;
    for (const Case &c : cases) {
        env.settings(enabled(c.lines));
        if (!started)
            env.start_companion();
        else
            env.reload_companion();
        started = true;
        for (const std::string &p : c.present)
            EXPECT_TRUE(retained_has(p)) << p << "\n" << mqtt.retained("#");
        // Retained messages outlive the settings that produced them, so this passes only once old
        // ones are withdrawn: row 2 must lose the tv that row 1 published, and row 3 the discovery
        // configs.
        for (const std::string &a : c.absent)
            EXPECT_TRUE(retained_lacks(a)) << a << "\n" << mqtt.retained("#");
    }
    EXPECT_EQ(env.companion_errors(), 0u) << env.companion_lines();
}

// Every bad setting is one error line naming it, no connection to the broker, and the program
// waits: a reload with good settings then connects.
TEST_F(Companion, BadSettingsAreOneLineAndNoConnection)
{
    // A readable regular file for the rows whose error must concern something else, such as the
    // missing username or a certfile without its keyfile.
    env.root.write("/etc/mqtt/secret", "s3cret\n");
    // Later options of the same name replace the earlier ones; a missing host is its own case.
    struct Case {
        // Added to the good settings; an empty list stands for the missing host, which takes
        // removing a line.
        std::vector<std::string> lines;
        // Searched as a substring, so a row may give only the start of the message, as the
        // keepalive row does with "from 5".
        const char *error;
    } cases[] = {
        {{}, "option host is missing"},
        {{"option port '0'"}, "option port '0' is not a number from 1 to 65535"},
        {{"option port '70000'"}, "option port '70000' is not a number from 1 to 65535"},
        {{"option port '18x'"}, "option port '18x' is not a number"},
        {{"option username 'u'", "option password_file '/etc/mqtt/missing'"},
         "password_file '/etc/mqtt/missing' cannot be read"},
        {{"option username 'u'", "option password_file '/etc/mqtt'"},
         "password_file '/etc/mqtt' is not a regular file"},
        {{"option username 'u'", "option password_file 'etc/mqtt/secret'"},
         "password_file 'etc/mqtt/secret' is not an absolute path"},
        {{"option password_file '/etc/mqtt/secret'"},
         "password_file is set but username is missing"},
        {{"option topic_prefix 'a/#'"}, "option topic_prefix must be a topic"},
        {{"option topic_prefix 'a/+/b'"}, "option topic_prefix must be a topic"},
        {{"option topic_prefix '/lead'"}, "option topic_prefix must be a topic"},
        {{"option discovery_prefix 'ha#'"}, "option discovery_prefix must be a topic"},
        {{"option qos '3'"}, "option qos '3' is not a number from 0 to 2"},
        {{"option keepalive '1'"}, "option keepalive '1' is not a number from 5"},
        {{"option tls 'maybe'"}, "option tls 'maybe' is not 0 or 1"},
        {{"option tls '1'"}, "tls is on but cafile is missing"},
        {{"option tls '1'", "option cafile '/etc/mqtt/none.pem'"},
         "cafile '/etc/mqtt/none.pem' cannot be read"},
        {{"option tls '1'", "option cafile '/etc/mqtt/secret'",
          "option certfile '/etc/mqtt/secret'"},
         "certfile and keyfile go together"},
        {{"option cafile '/etc/mqtt/secret'"}, "option cafile needs tls on"},
        {{"option track 'some'"}, "option track 'some' is not all, named or a list of MACs"},
        {{"list track '00:11:22:33:44'"}, "option track '00:11:22:33:44' is not all"},
        {{"list client_id 'a'", "list client_id 'b'"}, "option client_id must be a single value"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> lines = enabled();
        if (c.lines.empty())
            lines.erase(lines.begin() + 1); // the host
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        env.settings(lines);
        // Emptied before each start so that the error line of the row before is not counted for
        // this one.
        env.root.write("/dev/console", "");
        env.start_companion();
        ASSERT_TRUE(wait_until([&] { return env.companion_errors() >= 1; })) << c.error;
        // Leaves time for a second error line or a connection attempt to show up before the count
        // is compared with exactly one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string out = env.companion_lines();
        EXPECT_EQ(env.companion_errors(), 1u) << out;
        EXPECT_NE(out.find(c.error), std::string::npos) << c.error << "\n" << out;
        EXPECT_NE(out.find("waiting for a reload"), std::string::npos) << out;
        EXPECT_EQ(out.find("CONNECT"), std::string::npos) << out;
        int st = 0;
        // With a timeout of 0 wait_until skips its loop and asks waitpid once, so this does not
        // block; false means that the process has not ended.
        EXPECT_FALSE(env.companion.wait(0, &st)) << "still running";
        env.companion.stop();
    }
    EXPECT_EQ(count_of(mqtt.log(), "New client connected"), 0u) << mqtt.log();

    // A NUL inside a prefix cannot come through the settings text unnoticed.
    std::string text = read_file(env.root.path("/etc/config/lanroster"));
    env.settings(enabled({"option topic_prefix 'ab'"}));
    text = read_file(env.root.path("/etc/config/lanroster"));
    // The length 5 is needed because a string built from the bare literal would end at the NUL.
    // The four bytes 'ab' with their quotes become five.
    text.replace(text.find("'ab'"), 4, std::string("'a\0b'", 5));
    env.root.write("/etc/config/lanroster", text);
    env.root.write("/dev/console", "");
    env.start_companion();
    ASSERT_TRUE(wait_until([&] { return env.companion_errors() >= 1; })) << env.companion_lines();
    EXPECT_NE(env.companion_lines().find("topic_prefix"), std::string::npos)
        << env.companion_lines();

    // Waiting, not ended: good settings and a reload connect.
    env.settings(enabled());
    env.reload_companion();
    // No row had connected before, so exactly one connection in the log is the one made by this
    // reload.
    EXPECT_TRUE(wait_until([&] { return count_of(mqtt.log(), "New client connected") == 1; }))
        << env.companion_lines();
    // The console was not emptied since the NUL case, so the count stays at that one error and the
    // reload must add none.
    EXPECT_EQ(env.companion_errors(), 1u) << env.companion_lines();
}

TEST_F(Companion, DisabledAndOnAnExtenderStaysIdle)
{
    env.settings({"option enabled '0'", "option host '127.0.0.1'"});
    env.start_companion();
    ASSERT_TRUE(wait_until([&] {
        return env.companion_lines().find("disabled") != std::string::npos;
    })) << env.companion_lines();
    // Set at run time, in the state folder, as the platform does once it knows its role.
    env.root.write("/var/state/repacd", "repacd.repacd.DeviceType='RE'\n");
    // With good, enabled settings the device role is the only reason left for staying idle.
    env.settings(enabled());
    env.reload_companion();
    ASSERT_TRUE(wait_until([&] {
        return env.companion_lines().find("range extender") != std::string::npos;
    })) << env.companion_lines();
    // Gives a repeated message or a late connection time to appear, since the checks below look
    // only once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(count_of(env.companion_lines(), "range extender"), 1u) << "said once";
    EXPECT_EQ(count_of(mqtt.log(), "New client connected"), 0u) << mqtt.log();
    EXPECT_EQ(env.companion_errors(), 0u) << env.companion_lines();
}
} // namespace
