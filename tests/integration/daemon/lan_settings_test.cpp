// "update_lan" and "max_disconnect_counter": in this process behind a real broker (what each
// call leaves in the daemon's settings), and on a running daemon through the ubus tool.
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "core/lan_info.h"
#include "harness.h"
#include "log/log.h"
#include "object_in_process.h"

using namespace lrtest;

namespace
{
// Sends valid, out-of-range, mistyped and missing fields to the two setters and checks what they
// answer and what they change. LanSettingsInProcess calls them through object_in_process and can
// therefore compare the reply, the captured log and the globals lanIP, lanMask and
// max_disconnect_counter_int. LanSettingsOnDaemon has a separate daemon process and sees just the
// tool's output and the console. The in-process tables are sequences: a refused step expects the
// value left by the last accepted one, so reordering the rows changes the expected results.
const std::string kErr = "lanroster: ERR: ";
const std::string kInvalid = "{\"re\":\"input is invalid\"}";
// 15 characters of address followed by 85 sevens, 100 in total. The expected lanIP is exactly the
// first 15, so a cut one character too late would show as a trailing 7.
const std::string kLongAddress = "192.168.100.200" + std::string(85, '7');

class LanSettingsInProcess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(bus.start(root.socket_path()));
        saved_level = g_log_level;
        // Raised so that the log lines the steps look for are written; TearDown puts the old level
        // back for the tests that follow in this process.
        g_log_level = 7;
        // Known starting values, different from those the steps send, so that a refused update can
        // be told from an accepted one.
        copy_text_bounded(lanIP, "192.168.1.1");
        lanMask = 24;
        max_disconnect_counter_int = kMaxDisconnectCounterDefault;
    }
    void TearDown() override
    {
        g_log_level = saved_level;
        lanIP[0] = '\0';
        lanMask = 0;
        max_disconnect_counter_int = kMaxDisconnectCounterDefault;
    }
    // Members are destroyed in reverse order: the bus connections close first, then the broker
    // object goes, then the root directory that holds the socket.
    router_root root;
    child broker;
    object_in_process bus;
    int saved_level = 0;
};

TEST_F(LanSettingsInProcess, MaxDisconnectCounterTakesOneToThirtyOnly)
{
    EXPECT_EQ(max_disconnect_counter_int, 16);
    const std::string kPolicy = kErr + "max_disconnect_counter_policy error.\n";
    struct Step {
        std::string json;
        std::string reply;
        // Carries over from row to row: after 30 is accepted, 31, 0 and -5 leave 30; after 1 is
        // accepted, both 32-bit extremes leave 1.
        int32_t value_after;
        // An accepted value is logged as itself and one out of range as 0, while a missing or
        // mistyped field gives the policy error instead.
        std::string log;
    } steps[] = {
        {"{\"max_disconnect_counter\":30}", "{\"max_disconnect_counter\":30}", 30,
         "modify result is 30\n"},
        {"{\"max_disconnect_counter\":31}", kInvalid, 30, "modify result is 0\n"},
        {"{\"max_disconnect_counter\":0}", kInvalid, 30, "modify result is 0\n"},
        {"{\"max_disconnect_counter\":-5}", kInvalid, 30, "modify result is 0\n"},
        {"{\"max_disconnect_counter\":1}", "{\"max_disconnect_counter\":1}", 1,
         "modify result is 1\n"},
        {"{\"max_disconnect_counter\":2147483647}", kInvalid, 1, "modify result is 0\n"},
        {"{\"max_disconnect_counter\":-2147483648}", kInvalid, 1, "modify result is 0\n"},
        // A missing field, or one of another type, is refused before any change.
        {"{}", kInvalid, 1, kPolicy},
        {"{\"max_disconnect_counter\":\"5\"}", kInvalid, 1, kPolicy},
        {"{\"max_disconnect_counter\":5.5}", kInvalid, 1, kPolicy},
        {"{\"other\":5}", kInvalid, 1, kPolicy},
    };
    for (const Step &s : steps) {
        object_in_process::answer a = bus.call("max_disconnect_counter", s.json);
        ASSERT_TRUE(a.done) << s.json;
        // A refusal is still a completed call with status 0; the caller learns of it from the
        // reply text.
        EXPECT_EQ(a.status, 0) << s.json;
        EXPECT_EQ(a.reply, s.reply) << s.json;
        EXPECT_EQ(max_disconnect_counter_int, s.value_after) << s.json;
        EXPECT_NE(a.logged.find(s.log), std::string::npos) << s.json << a.logged;
        // A policy error must end the call before the value is looked at, so no result line may
        // appear then; otherwise there is exactly one.
        EXPECT_EQ(count_of(a.logged, "modify result is"), s.log == kPolicy ? 0u : 1u) << s.json;
    }
}

TEST_F(LanSettingsInProcess, UpdateLanNeedsBothFieldsAndTakesThemAsGiven)
{
    const std::string kPolicy = kErr + "lan_info_policy error.\n";
    struct Step {
        std::string json;
        const char *ip_after;
        int32_t mask_after;
        std::string log;
    } steps[] = {
        {"{\"ipv4_addr\":\"10.0.0.1\"}", "192.168.1.1", 24, kPolicy},
        {"{\"ipv4_mask\":16}", "192.168.1.1", 24, kPolicy},
        {"{}", "192.168.1.1", 24, kPolicy},
        {"{\"ipv4_addr\":167772161,\"ipv4_mask\":16}", "192.168.1.1", 24, kPolicy},
        {"{\"ipv4_addr\":\"10.0.0.1\",\"ipv4_mask\":\"16\"}", "192.168.1.1", 24, kPolicy},
        {"{\"ipv4_addr\":\"10.0.0.1\",\"ipv4_mask\":16}", "10.0.0.1", 16,
         "lan ip is 10.0.0.1, mask is 16.\n"},
        // Neither value is checked; an address is cut to the field.
        {"{\"ipv4_addr\":\"10.0.0.1\",\"ipv4_mask\":-1}", "10.0.0.1", -1,
         "lan ip is 10.0.0.1, mask is -1.\n"},
        {"{\"ipv4_addr\":\"10.0.0.1\",\"ipv4_mask\":33}", "10.0.0.1", 33,
         "lan ip is 10.0.0.1, mask is 33.\n"},
        {"{\"ipv4_addr\":\"" + kLongAddress + "\",\"ipv4_mask\":1000}", "192.168.100.200", 1000,
         "lan ip is 192.168.100.200, mask is 1000.\n"},
        {"{\"ipv4_addr\":\"\",\"ipv4_mask\":0}", "", 0, "lan ip is , mask is 0.\n"},
    };
    for (const Step &s : steps) {
        object_in_process::answer a = bus.call("update_lan", s.json);
        ASSERT_TRUE(a.done) << s.json;
        EXPECT_EQ(a.status, 0) << s.json;
        // Refused and accepted updates answer alike, so the globals and the log are what tells
        // them apart.
        EXPECT_EQ(a.reply, "{\"re\":0}") << s.json;
        EXPECT_STREQ(lanIP, s.ip_after) << s.json;
        EXPECT_EQ(lanMask, s.mask_after) << s.json;
        EXPECT_NE(a.logged.find(s.log), std::string::npos) << s.json << a.logged;
    }
}

// What other programs on the node see.
class LanSettingsOnDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        daemon = root.start_daemon();
        // The published object is the sign that the daemon can take calls; without the wait the
        // first call could come too early.
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    router_root root;
    child broker, daemon;
};

TEST_F(LanSettingsOnDaemon, RepliesAsTheToolShowsThem)
{
    // The same replies as in the in-process tests, but laid out by the tool with line breaks and
    // tabs.
    const std::string invalid = "{\n\t\"re\": \"input is invalid\"\n}\n";
    const std::string re0 = "{\n\t\"re\": 0\n}\n";
    struct Case {
        const char *method;
        std::string json;
        std::string out;
        const char *console; // an ERR line the call leaves, "" for none
    } cases[] = {
        {"max_disconnect_counter", "{\"max_disconnect_counter\":30}",
         "{\n\t\"max_disconnect_counter\": 30\n}\n", ""},
        {"max_disconnect_counter", "{\"max_disconnect_counter\":31}", invalid, ""},
        {"max_disconnect_counter", "{\"max_disconnect_counter\":0}", invalid, ""},
        {"max_disconnect_counter", "{\"max_disconnect_counter\":-5}", invalid, ""},
        {"max_disconnect_counter", "{}", invalid, "max_disconnect_counter_policy error.\n"},
        {"update_lan", "{\"ipv4_addr\":\"192.168.1.1\"}", re0, "lan_info_policy error.\n"},
        {"update_lan", "{\"ipv4_addr\":\"192.168.1.1\",\"ipv4_mask\":1000}", re0, ""},
        {"update_lan", "{\"ipv4_addr\":\"" + kLongAddress + "\",\"ipv4_mask\":-1}", re0, ""},
    };
    for (const Case &c : cases) {
        run_result r = root.ubus({"call", "lanroster", c.method, c.json});
        EXPECT_EQ(r.exit_code, 0) << c.method << " " << c.json << r.err;
        EXPECT_EQ(r.out, c.out) << c.method << " " << c.json;
        if (*c.console) {
            // The console is written by another process, so the line may show up after the tool
            // has already returned.
            EXPECT_TRUE(wait_until([&] {
                return root.console().find(kErr + c.console) != std::string::npos;
            })) << root.console();
        }
    }
    // Without a body the tool sends an empty table: both methods refuse it and still answer.
    EXPECT_EQ(root.ubus({"call", "lanroster", "max_disconnect_counter"}).out, invalid);
    EXPECT_EQ(root.ubus({"call", "lanroster", "update_lan"}).out, re0);
    // Two of each: one from the table, where "{}" and the update without a mask are refused, and
    // one from the calls without a body. Counting is needed because the lines from the table are
    // still on the console.
    EXPECT_TRUE(wait_until([&] {
        return count_of(root.console(), "max_disconnect_counter_policy error.\n") == 2 &&
               count_of(root.console(), "lan_info_policy error.\n") == 2;
    })) << root.console();
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended, so a crash after the last reply is noticed too.
    EXPECT_EQ(waitpid(daemon.pid(), &st, WNOHANG), 0) << "the daemon is alive";
}
} // namespace
