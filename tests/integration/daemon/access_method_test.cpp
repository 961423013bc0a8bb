// The "access" method: in this process behind a real broker with the daemon clock steered (the
// gap rule), and on a running daemon through the ubus tool (what the radio side sees).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "api/methods.h"
#include "api/object.h"
#include "base/text_copy.h"
#include "blob/blobmsg.h"
#include "blob/blobmsg_json.h"
#include "bus/bus.h"
#include "clients/client_entry.h"
#include "core/clock.h"
#include "harness.h"
#include "log/log.h"
#include "object_in_process.h"
#include "sources/wireless_ifaces.h"

using namespace lrtest;

namespace
{
const std::string kMacA = "AA-BB-CC-DD-EE-01";

// Puts the texts in as they are, without escaping. A caller that wants quotes or backslashes in a
// field must pass them already escaped for JSON.
std::string access_json(const std::string &mac, const std::string &ifname,
                        const std::string &action)
{
    return "{\"mac\":\"" + mac + "\",\"ifname\":\"" + ifname + "\",\"action\":\"" + action + "\"}";
}

// Calls the method inside the test process, so the client table, the interface table, the time of
// the last access and the log level are plain globals that a test can set and read directly.
class AccessInProcess : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        ASSERT_TRUE(bus.start(root.socket_path()));

        // These globals outlive a single test, so each test starts from empty tables and a zero
        // access time, and TearDown clears them again for whatever runs next in this process.
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(wireless_interfaces, 0, sizeof wireless_interfaces);
        // Each network has a run of kRadios entries, so the index is the network times kRadios
        // plus the radio: ath0 is radio 0 of the main network and ath1 is radio 1. The tests rely
        // on ath0 giving the connection type "band2_4".
        wireless_interfaces[kNetMain * kRadios + 0] = {1, "ath0"};
        wireless_interfaces[kNetMain * kRadios + 1] = {1, "ath1"};
        last_access_time = 0;
        // The clock counts in microseconds, like the steps that advance it. Steering it makes the
        // gaps between calls exact, so 60 and 61 seconds can be told apart without waiting.
        clock_steer(1700000000LL * 1000000, 5000000);
        saved_level = g_log_level;
        // The line that shows a check cycle is a debug line, so the level is raised to let it
        // through; the old level is put back in TearDown.
        g_log_level = 7;
    }
    void TearDown() override
    {
        g_log_level = saved_level;
        clock_release();
        last_access_time = 0;
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(wireless_interfaces, 0, sizeof wireless_interfaces);
    }

    using answer = object_in_process::answer;
    answer call(const std::string &json) { return bus.call("access", json); }

    router_root root;
    child broker;
    object_in_process bus;
    int saved_level = 0;
};

// Logged when a check cycle starts, so its count in one call's log, 0 or 1, tells whether that
// call ran a cycle.
const char kCycleLine[] = "lanroster: dbg: [check_client_info] Start check updated client info.\n";

TEST_F(AccessInProcess, CycleRunsOnlyAfterMoreThanSixtySecondsSinceTheLastAnsweredCall)
{
    struct Step {
        int64_t advance_s;
        std::string json;
        bool want_reply, want_cycle;
        const char *why;
    } steps[] = {
        {0, access_json(kMacA, "ath0", "associate"), true, false, "the first call never runs one"},
        {60, access_json(kMacA, "ath1", "associate"), true, false, "60 s is not more than 60"},
        {61, access_json(kMacA, "ath1", "disassociate"), true, true, "61 s"},
        {1, access_json(kMacA, "ath0", "associate"), true, false, "1 s"},
        {61, access_json(kMacA, "ath0", "roam"), false, false, "refused: not recorded"},
        {0, access_json(kMacA, "ath0", "associate"), true, true, "61 s after the last answered"},
        {100, "{\"mac\":\"" + kMacA + "\",\"ifname\":\"ath0\"}", false, false, "refused"},
        {0, access_json("", "ath0", "associate"), false, false, "refused"},
        {0, access_json(kMacA, "ath0", "associate"), true, true, "100 s"},
        {-10, access_json(kMacA, "ath0", "associate"), true, true,
         "a clock set back reads as a long gap"},
        {30, access_json(kMacA, "ath0", "associate"), true, false, "30 s"},
    };
    for (const Step &s : steps) {
        clock_advance(s.advance_s * 1000000);
        answer a = call(s.json);
        ASSERT_TRUE(a.done) << s.json;
        EXPECT_EQ(a.status, -1) << s.json;
        EXPECT_EQ(a.reply, s.want_reply ? "{\"re\":0}" : "") << s.json;
        EXPECT_EQ(count_of(a.logged, kCycleLine), s.want_cycle ? 1u : 0u) << s.why << a.logged;
        EXPECT_EQ(
            count_of(a.logged, "lanroster: ERR: wireless client associate or disassociate.\n"), 1u)
            << s.why;
        if (s.want_reply) {
            EXPECT_EQ(last_access_time, static_cast<uint32_t>(clock_monotonic_seconds()));
        }
    }
    EXPECT_EQ(myself_client_list[0].in_use, 1);
    EXPECT_STREQ(myself_client_list[0].mac, kMacA.c_str());
    EXPECT_STREQ(myself_client_list[0].connection_type, "band2_4");
}

// The gap is time that really passed: NTP setting the date at boot, or someone setting it back,
// neither runs an extra cycle nor skips one.
TEST_F(AccessInProcess, GapIgnoresStepsOfTheWallClock)
{
    struct Step {
        int64_t wall_step_s; // the date moves by this alone, just before the call
        int64_t advance_s;   // then both clocks move on by this
        bool want_cycle;
        const char *why;
    } steps[] = {
        {0, 0, false, "the first call"},
        {86400 * 365 * 20, 1, false, "NTP sync 20 years on, 1 s later"},
        {-30, 61, true, "set back 30 s, 61 s later"},
        {-3600, 30, false, "set back an hour, 30 s later"},
        {3600, 59, false, "forward an hour, 59 s later"},
        {0, 61, true, "61 s later"},
    };
    for (const Step &s : steps) {
        clock_step_wall(s.wall_step_s * 1000000);
        clock_advance(s.advance_s * 1000000);
        answer a = call(access_json(kMacA, "ath0", "associate"));
        ASSERT_TRUE(a.done) << s.why;
        EXPECT_EQ(a.reply, "{\"re\":0}") << s.why;
        EXPECT_EQ(count_of(a.logged, kCycleLine), s.want_cycle ? 1u : 0u) << s.why;
    }
}

// The rows follow the checks in turn: a body that cannot be parsed, a field that is missing or of
// the wrong type, an empty text, and an action that is not known. The action must match exactly,
// so a capital letter or a trailing space is refused.
TEST_F(AccessInProcess, ArgumentsAreCheckedBeforeAnythingChanges)
{
    const std::string long_text(200, 'A');
    struct Case {
        std::string json;
        std::string want_log; // the refusal line, "" when the call is answered
    } cases[] = {
        {"{\"\":\"x\"}", "Parse blog msg failed.\n"},
        {"{}", "access_policy error.\n"},
        {"{\"mac\":\"" + kMacA + "\",\"action\":\"associate\"}", "access_policy error.\n"},
        {"{\"mac\":\"" + kMacA + "\",\"ifname\":\"ath0\",\"action\":1}", "access_policy error.\n"},
        {"{\"mac\":[],\"ifname\":\"ath0\",\"action\":\"associate\"}", "access_policy error.\n"},
        {access_json("", "ath0", "associate"),
         "client_mac or client_ifname or client_action is invalied.\n"},
        {access_json(kMacA, "", "associate"),
         "client_mac or client_ifname or client_action is invalied.\n"},
        {access_json(kMacA, "ath0", ""),
         "client_mac or client_ifname or client_action is invalied.\n"},
        {access_json(kMacA, "ath0", "Associate"), "unsupported action.\n"},
        {access_json(kMacA, "ath0", "associate "), "unsupported action.\n"},
        {access_json(kMacA, "ath0", long_text), "unsupported action.\n"},
    };
    for (const Case &c : cases) {
        answer a = call(c.json);
        ASSERT_TRUE(a.done) << c.json;
        EXPECT_EQ(a.status, -1) << c.json;
        EXPECT_EQ(a.reply, "") << c.json;
        // The expected text is matched together with the log prefix and must appear exactly once
        // in this call's log.
        EXPECT_EQ(count_of(a.logged, "lanroster: ERR: " + c.want_log), 1u) << c.json << a.logged;
        // Still the zero from SetUp: a refused call must not count as an access, or it would shift
        // the gap rule.
        EXPECT_EQ(last_access_time, 0u) << c.json;
    }
    // The first free slot is still number 0, so none of the refused calls left a client behind.
    EXPECT_EQ(client_table_find_free(myself_client_list, kClientSlots), 0) << "no slot taken";

    // The three texts are logged as received before the action is looked at.
    answer a = call(access_json(kMacA, "ath0", "associate"));
    EXPECT_EQ(a.reply, "{\"re\":0}");
    EXPECT_NE(a.logged.find("lanroster: ERR: client_mac:" + kMacA +
                            ", client_ifname:ath0, client_action:associate\n"),
              std::string::npos)
        << a.logged;
}

TEST_F(AccessInProcess, LongFieldsAreCutToTheSlot)
{
    // The address has 17 characters, so 183 more make 200; the interface name is likewise 4 plus
    // 196.
    const std::string long_mac = kMacA + std::string(183, 'B');
    const std::string long_if = "ath0" + std::string(196, 'x');
    answer a = call(access_json(long_mac, long_if, "associate"));
    EXPECT_EQ(a.reply, "{\"re\":0}");
    const client_entry &e = myself_client_list[0];
    // Only the first 17 characters are kept, which is the plain address again.
    EXPECT_STREQ(e.mac, kMacA.c_str());
    // The long name is not mistaken for the ath0 it begins with: it matches no interface, and the
    // client is still recorded.
    EXPECT_STREQ(e.connection_type, "UNKNOWN") << "no interface of that name";
    // The overlong address finds the entry stored under its shortened form, and that slot is
    // released. The reference e looks at the slot itself, so it shows the change.
    a = call(access_json(long_mac, long_if, "disassociate"));
    EXPECT_EQ(a.reply, "{\"re\":0}");
    EXPECT_EQ(e.in_use, 0);
}

// The daemon itself, asked through the ubus tool as the radio side asks it.
class AccessOnDaemon : public ::testing::Test
{
  protected:
    // The order matters: the configuration is written before the daemon reads it, and the listener
    // is running before the daemon can send its first event.
    void SetUp() override
    {
        // One main and one backhaul access point; the daemon reads them once at start.
        std::ofstream(root.path("/etc/config/wireless")) << "config wifi-iface 'main0'\n"
                                                            "\toption device 'wifi0'\n"
                                                            "\toption mode 'ap'\n"
                                                            "\toption type 'lan'\n"
                                                            "\toption vapname 'ath0'\n"
                                                            "\n"
                                                            "config wifi-iface 'bh1'\n"
                                                            "\toption device 'wifi1'\n"
                                                            "\toption mode 'ap'\n"
                                                            "\toption type 'backhaul'\n"
                                                            "\toption vapname 'ath13'\n";
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        std::vector<std::string> listen{bin("tools/ubus/ubus"), "listen", "radiocfgd.configure"};
        listener = spawn(listen, root.env(), root.path("/radiocfgd.log"));
        // An event sent before the listener has registered would be lost, so a probe is sent and
        // its log checked until the probe shows up there.
        ASSERT_TRUE(wait_until([&] {
            return root.ubus({"send", "radiocfgd.configure", "{\"probe\":1}"}).exit_code == 0 &&
                   read_file(root.path("/radiocfgd.log")).find("probe") != std::string::npos;
        })) << "the listener is registered";
        daemon = root.start_daemon();
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    // Counts only events with an empty body, so the probe from SetUp, which carries a field, is
    // left out.
    size_t configure_events()
    {
        return count_of(read_file(root.path("/radiocfgd.log")),
                        "{ \"radiocfgd.configure\": {} }\n");
    }
    run_result call(const std::string &json)
    {
        return root.ubus({"call", "lanroster", "access", json});
    }

    router_root root;
    child broker, listener, daemon;
};

TEST_F(AccessOnDaemon, AnsweredCallRepliesReZeroWithStatusMinusOne)
{
    std::string json = access_json(kMacA, "ath0", "associate");
    run_result r = call(json);
    // Status -1 makes the tool fail while the reply has been printed.
    EXPECT_EQ(r.out, "{\n\t\"re\": 0\n}\n");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Command failed: ubus call lanroster access " + json +
                         " (Unknown error: -1)\nCommand failed: Invalid command\n");
    // The daemon writes its console from another process, so the line is polled for. The text must
    // be spelled just as the daemon spells it.
    EXPECT_TRUE(wait_until([&] {
        std::string c = root.console();
        return c.find("lanroster: ERR: client(" + kMacA + ") assocaite by if(ath0).\n") !=
               std::string::npos;
    })) << root.console();
    // ath0 belongs to the main network, so its association sends nothing to the radio service.
    EXPECT_EQ(configure_events(), 0u);
}

TEST_F(AccessOnDaemon, RefusedCallsGetNoReply)
{
    struct Case {
        std::string json, log;
    } cases[] = {
        {"{}", "access_policy error.\n"},
        {"{\"mac\":\"" + kMacA + "\",\"ifname\":\"ath0\"}", "access_policy error.\n"},
        {access_json(kMacA, "", "associate"),
         "client_mac or client_ifname or client_action is invalied.\n"},
        {access_json(kMacA, "ath0", "roam"), "unsupported action.\n"},
    };
    for (const Case &c : cases) {
        run_result r = call(c.json);
        EXPECT_EQ(r.out, "") << c.json;
        EXPECT_EQ(r.exit_code, 1) << c.json;
        // The console gathers the lines of all calls so far, so this asks only that the refusal is
        // there; the exact count is checked at the end.
        EXPECT_TRUE(wait_until([&] { return count_of(root.console(), "ERR: " + c.log) > 0; }))
            << c.json << root.console();
    }
    // Without a body the tool sends an empty table: every field is missing.
    run_result r = root.ubus({"call", "lanroster", "access"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exit_code, 1);
    // Two rows of the table and the call without a body each give one such line, which makes
    // three.
    EXPECT_TRUE(wait_until([&] { return count_of(root.console(), "access_policy error.\n") == 3; }))
        << root.console();
}

// The interface decides: ath13 is configured as backhaul, and both its association and its
// disassociation send one event.
TEST_F(AccessOnDaemon, BackhaulEventsReconfigureTheRadioService)
{
    const std::string mesh = "02-5A-00-00-00-10";
    EXPECT_EQ(call(access_json(mesh, "ath13", "associate")).out, "{\n\t\"re\": 0\n}\n");
    EXPECT_TRUE(wait_until([&] { return configure_events() == 1; }));
    EXPECT_EQ(call(access_json(mesh, "ath13", "disassociate")).out, "{\n\t\"re\": 0\n}\n");
    EXPECT_TRUE(wait_until([&] { return configure_events() == 2; }));
    // A client network's events do not.
    EXPECT_EQ(call(access_json(kMacA, "ath0", "associate")).out, "{\n\t\"re\": 0\n}\n");
    // A missing event cannot be waited for. Another answered request gives the daemon time to send
    // a stray one before the count is compared.
    EXPECT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0);
    EXPECT_EQ(configure_events(), 2u);
}

// Sends shell syntax and overlong text through each field and looks for side effects: a marker
// file, extra text in the listener's log, or a dead daemon.
TEST_F(AccessOnDaemon, LongAndQuotedFieldsReachNoShell)
{
    const std::string marker = root.path("/tmp/ran");
    // Three ways to make a shell run a command, each creating the same marker file, so a single
    // check covers them all.
    const std::string injected = "$(touch " + marker + ")`touch " + marker + "`;touch " + marker;
    const std::string quoted = "AA'\\\"" + injected; // the JSON escape of AA'" and the rest
    const std::string long_text(200, 'C');
    // Two of the six requests name the backhaul interface ath13, the second and the fourth, and
    // these account for the two events expected below. The last one has an unknown action and is
    // refused.
    for (const std::string &json : {
             access_json(long_text, long_text, "associate"),
             access_json(long_text, "ath13", "associate"),
             access_json(quoted, "ath0", "associate"),
             access_json(quoted, "ath13", "associate"),
             access_json("AA", quoted, "disassociate"),
             access_json(long_text, long_text, long_text),
         }) {
        run_result r = call(json);
        // Answered and refused calls both end with exit code 1, so one check fits all rows.
        EXPECT_EQ(r.exit_code, 1) << json;
    }
    // Still serving, and the radio service heard only the fixed event.
    EXPECT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return configure_events() == 2; }))
        << read_file(root.path("/radiocfgd.log"));
    // Three lines in all means that nothing from the fields was passed on to the radio service.
    EXPECT_EQ(count_of(read_file(root.path("/radiocfgd.log")), "\n"), 3u) << "probe + 2 events";
    // This is the POSIX file check, not the method under test: a nonzero result means the marker
    // file does not exist.
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "nothing ran";
    int st = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
    // ended.
    EXPECT_EQ(waitpid(daemon.pid(), &st, WNOHANG), 0) << "the daemon is alive";
}

} // namespace
