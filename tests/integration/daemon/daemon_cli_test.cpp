/*
 * Runs the built daemon as a child process inside a test root and judges it from outside, by its
 * exit status, console file, system log and answers through the ubus tool. The option tests and
 * the test without a broker let the program run to its end. The DaemonOnBus tests start a broker,
 * then the daemon, and wait for its object to appear before they call it. The console file
 * collects the output of every process started in the same root, so tests that start the daemon
 * again must allow for earlier text. What a running daemon writes arrives at its own pace and is
 * polled for.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "harness.h"

using namespace lrtest;

namespace
{

// Compared byte for byte with the console, so a change to the daemon's usage text must be made
// here too.
const std::string kUsage = "lanroster [-h] [-a] [-t time] [-o timeout] [-p interval]\n"
                           "\t-d\t\tOpen arping debug\n"
                           "\t-h\t\tHelp\n";

// Options take effect from left to right and the first deciding one ends the run: "-a -h" exits
// with 1, "-h -a" with 0. -d decides nothing, and a stray word does not keep a later -h from being
// seen.
TEST(DaemonOptions, ExitStatusAndUsage)
{
    struct Case {
        std::vector<std::string> args;
        int want_exit;
        const char *complaint; // the parser's own text before the usage, "" for none
    } cases[] = {
        {{"-h"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-d", "-h"}, 0, ""},
        {{"--debug", "--help"}, 0, ""},
        {{"-t", "5"}, 1, ""},
        {{"-t5"}, 1, ""},
        {{"-o", "1"}, 1, ""},
        {{"-p", "1"}, 1, ""},
        {{"-a"}, 1, ""},
        {{"-d", "-a"}, 1, ""},
        {{"-a", "-h"}, 1, ""},
        {{"-h", "-a"}, 0, ""},
        {{"stray", "-h"}, 0, ""},
        {{"-x"}, 1, "invalid option -- 'x'\n"},
        {{"-t"}, 1, "option requires an argument -- 't'\n"},
        {{"--bogus"}, 1, "unrecognized option '--bogus'\n"},
    };
    for (const Case &c : cases) {
        // A new root for each case, so the console holds the output of this run alone.
        router_root root;
        std::vector<std::string> argv{bin("src/lanroster")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run(argv, root.env());
        // The label shows at most the first two arguments, and each case must have at least one.
        std::string label = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.exit_code, c.want_exit) << label;
        std::string console = root.console();
        // Both streams were moved to the console before the options were read.
        EXPECT_EQ(r.err, "") << label;
        EXPECT_EQ(r.out, "") << label;
        // The parser's complaint may have other text in front of it, so it is searched for, while
        // the usage must be the very end of the console. Without a complaint the usage must be all
        // there is.
        if (*c.complaint) {
            EXPECT_NE(console.find(c.complaint), std::string::npos) << label << ": " << console;
            EXPECT_EQ(console.substr(console.size() - kUsage.size()), kUsage) << label;
        } else {
            EXPECT_EQ(console, kUsage) << label;
        }
    }
}

TEST(DaemonOptions, ConsoleThatCannotBeOpenedIsReportedOnTheOriginalStream)
{
    router_root root;
    // A directory in place of the console file makes opening it for output fail. The file has to
    // go first, since mkdir does not replace it.
    unlink(root.path("/dev/console").c_str());
    mkdir(root.path("/dev/console").c_str(), 0755);
    run_result r = run({bin("src/lanroster"), "-h"}, root.env());
    EXPECT_EQ(r.exit_code, 0);
    // The message and the usage both land on the original error stream. The message ends without a
    // line break, so the usage follows directly after it.
    EXPECT_EQ(r.err, "lanroster: Failed to redirect stdout/stderr to /dev/console: Is a directory" +
                         kUsage);
}

TEST(DaemonStart, NoBrokerEndsNormally)
{
    router_root root;
    run_result r = run({bin("src/lanroster")}, root.env());
    EXPECT_EQ(r.exit_code, 0);
    // Running without a broker still counts as a normal end with exit status 0. The console lines
    // carry the program name and level in front, while the system log is searched for the bare
    // message.
    EXPECT_EQ(root.console(), "lanroster: ERR: Failed to connect to ubus\n"
                              "lanroster: ERR: arp_sniffer: Failed to connect to ubus.\n"
                              "lanroster: ERR: lanroster has been finished\n");
    EXPECT_TRUE(root.syslog_has("arp_sniffer: Failed to connect to ubus.\n"));
    EXPECT_TRUE(root.syslog_has("lanroster has been finished\n"));
}

class DaemonOnBus : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
    }
    // Separate from SetUp so that a test can choose the options and start the daemon more than
    // once. It returns when the object can be seen on the bus, so calls can follow at once.
    void start(const std::vector<std::string> &args = {})
    {
        daemon = root.start_daemon(args);
        ASSERT_TRUE(root.wait_for_object("lanroster")) << root.console();
    }
    router_root root;
    child broker;
    child daemon;
};

TEST_F(DaemonOnBus, PublishesTheMethodTableWithItsPolicies)
{
    start();
    run_result r = root.ubus({"-v", "list", "lanroster"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first line ends in an id that is not known in advance, so only its 13 fixed characters
    // are compared, and the method list is taken from after the first line break.
    std::string methods = r.out.substr(r.out.find('\n') + 1);
    EXPECT_EQ(r.out.substr(0, 13), "'lanroster' @");
    EXPECT_EQ(methods,
              "\t\"update\":{}\n"
              "\t\"get_ARP\":{}\n"
              "\t\"get\":{\"request_type\":\"Integer\",\"ipv4_addr\":\"Integer\",\"ipv6_byte1\":"
              "\"Integer\",\"ipv6_byte2\":\"Integer\",\"ipv6_byte3\":\"Integer\",\"ipv6_byte4\":"
              "\"Integer\"}\n"
              "\t\"update_lan\":{\"ipv4_addr\":\"String\",\"ipv4_mask\":\"Integer\"}\n"
              "\t\"get_myself\":{}\n"
              "\t\"trigger_check\":{}\n"
              "\t\"access\":{}\n"
              "\t\"iot\":{\"id\":\"String\",\"module\":\"String\",\"category\":\"String\",\"name\":"
              "\"String\",\"state\":\"String\",\"action\":\"String\"}\n"
              "\t\"max_disconnect_counter\":{\"max_disconnect_counter\":\"Integer\"}\n"
              "\t\"log\":{}\n"
              "\t\"mac_host_list\":{}\n");
}

TEST_F(DaemonOnBus, EveryMethodIsBuilt)
{
    start();
    // Called without arguments, a method may well fail for other reasons. The test only rules out
    // the answer given for a method that is not supported.
    for (const char *m : {"update", "get_ARP", "get", "update_lan", "get_myself", "trigger_check",
                          "access", "iot", "max_disconnect_counter", "log", "mac_host_list"}) {
        run_result r = root.ubus({"call", "lanroster", m});
        EXPECT_EQ(r.err.find("(Operation not supported)"), std::string::npos) << m << r.err;
        // An exit code keeps 8 bits, so a status of -8 would show up as 248.
        EXPECT_NE(r.exit_code, 256 - 8) << m;
    }
}

// Without options the level starts at 3, so the calls give 7, 3 and 7. Started with -d, all three
// calls report 7.
TEST_F(DaemonOnBus, LogMethodTogglesDebugOutput)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<int> levels; // after each call
    } cases[] = {
        {{}, {7, 3, 7}},
        {{"-d"}, {7, 7, 7}},
    };
    for (const Case &c : cases) {
        start(c.args);
        for (int want : c.levels) {
            run_result r = root.ubus({"call", "lanroster", "log"});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, "");
            std::string line = "Log level toggled: log_level=" + std::to_string(want) + "\n";
            EXPECT_TRUE(wait_until([&] {
                return count_of(root.console(), "lanroster: ERR: " + line) > 0;
            })) << root.console();
            EXPECT_TRUE(wait_until([&] { return root.syslog_has(line); }));
        }
        std::string console = root.console();
        // The third call's line can look just like the first one's, so the wait above may be
        // satisfied by the older line. The total shows that each call logged exactly one.
        EXPECT_EQ(count_of(console, "Log level toggled"), c.levels.size());
        EXPECT_EQ(daemon.stop(), 0);
        // The next daemon publishes under the same name, so the old object must be gone first;
        // otherwise the start could mistake it for the new one.
        ASSERT_TRUE(wait_until([&] { return root.ubus({"list", "lanroster"}).exit_code == 4; }));
        // Start the next case from a clean console and log.
        std::ofstream(root.path("/dev/console"), std::ios::trunc).close();
        // Called for its effect on the log; the returned text is not needed.
        root.syslog();
    }
}

TEST_F(DaemonOnBus, LevelsGateConsoleAndSystemLog)
{
    // Default level 3: only ERR lines anywhere; get_ARP's INFO and debug lines go nowhere.
    start();
    ASSERT_EQ(root.ubus({"call", "lanroster", "get_ARP"}).exit_code, 0);
    ASSERT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0); // now 7, threshold 7
    // Once the later toggle line has arrived, anything the earlier get_ARP call had to say would
    // be there too, so the two checks for missing lines mean something.
    ASSERT_TRUE(wait_until([&] { return root.syslog_has("Log level toggled"); }));
    EXPECT_EQ(count_of(root.console(), "get_neigh_table: end"), 0u) << root.console();
    EXPECT_FALSE(root.syslog_has("get_neigh_table: end"));
    ASSERT_EQ(root.ubus({"call", "lanroster", "get_ARP"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] {
        // Exactly one of each: a line from the first get_ARP call, made at level 3, would make it
        // two.
        return count_of(root.console(), "lanroster: INFO: get_neigh_table: end\n") == 1 &&
               count_of(root.console(), "lanroster: dbg: [arp_sniffer_get_ARP] get_ARP start\n") ==
                   1;
    })) << root.console();
    EXPECT_TRUE(root.syslog_has("get_neigh_table: end\n"));
    EXPECT_TRUE(root.syslog_has("get_ARP start\n"));
    EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(DaemonOnBus, DebugOptionRaisesTheConsoleOnly)
{
    start({"-d"});
    ASSERT_EQ(root.ubus({"call", "lanroster", "get_ARP"}).exit_code, 0);
    // Waiting for the end line on the console makes sure that the call has run its course before
    // the system log is checked for lines that must be missing.
    EXPECT_TRUE(wait_until([&] {
        return count_of(root.console(), "lanroster: dbg: [arp_sniffer_get_ARP] get_ARP end\n") == 1;
    })) << root.console();
    EXPECT_FALSE(root.syslog_has("get_ARP start"));
    EXPECT_FALSE(root.syslog_has("get_neigh_table: end"));
    // The log method sets the threshold from the level (still 7).
    ASSERT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0);
    ASSERT_EQ(root.ubus({"call", "lanroster", "get_ARP"}).exit_code, 0);
    EXPECT_TRUE(wait_until([&] { return root.syslog_has("get_ARP start\n"); }));
    EXPECT_TRUE(root.syslog_has("get_neigh_table: end\n"));
}

// Both signals are tried one after the other on the same broker, so the second round also shows
// that the name can be published again.
TEST_F(DaemonOnBus, TerminationEndsTheLoopAndCleansUp)
{
    for (int sig : {SIGTERM, SIGINT}) {
        start();
        // This is the raw wait status, which tells a normal exit from a death by the signal.
        int st = daemon.stop(sig);
        ASSERT_TRUE(WIFEXITED(st)) << sig;
        EXPECT_EQ(WEXITSTATUS(st), 0) << sig;
        std::string console = root.console();
        // The expected line is 44 characters long including its line break, and it must be the
        // last thing the daemon wrote.
        EXPECT_EQ(console.substr(console.size() - 44),
                  "lanroster: ERR: lanroster has been finished\n");
        // The object went with the connection.
        EXPECT_TRUE(wait_until([&] { return root.ubus({"list", "lanroster"}).exit_code == 4; }));
    }
}

TEST_F(DaemonOnBus, FirstCheckCycleComesFifteenSecondsAfterStart)
{
    // Taken before the daemon starts, so the time spent starting can only lengthen the measured
    // gap.
    time_t started = time(nullptr);
    start({"-d"});
    const std::string tag = "lanroster: dbg: [_client_update_timeout] timeout start(";
    // The line is a debug line, hence the -d above, and the limit leaves ample room beyond the
    // fifteen seconds.
    ASSERT_TRUE(wait_until([&] { return root.console().find(tag) != std::string::npos; }, 40000))
        << root.console();
    std::string console = root.console();
    // The daemon prints the time in seconds right after the bracket; the conversion stops at the
    // first character that is not a digit.
    long at = std::stol(console.substr(console.find(tag) + tag.size()));
    // Never early; how late a loaded machine starts it is not this test's business.
    EXPECT_GE(at - started, 14);
    EXPECT_TRUE(wait_until([&] {
        return root.console().find("[_client_update_timeout] timeout end(") != std::string::npos;
    }));
    // The object was served before the first cycle, and still is.
    EXPECT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0);
}

TEST_F(DaemonOnBus, SecondInstanceCannotPublishAndExitsAtOnce)
{
    start();
    // Started directly and not through start(), which would replace the handle of the first daemon
    // and take that one's object for the new one's.
    child second = root.start_daemon();
    int st = 0;
    ASSERT_TRUE(second.wait(10000, &st));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Both instances write to this one console, so the check for no end-of-run line below covers
    // the first daemon as well.
    std::string console = root.console();
    EXPECT_NE(console.find("lanroster: ERR: arp_sniffer: Failed to publish object: "),
              std::string::npos)
        << console;
    // Ended at once: no end-of-run line from the second instance.
    EXPECT_EQ(count_of(console, "lanroster has been finished"), 0u);
    // The first one still serves.
    EXPECT_EQ(root.ubus({"call", "lanroster", "log"}).exit_code, 0);
}

} // namespace
