// The command line of lanroster_arping: what the program prints and how it ends, run as a
// process against a private router root; the numbers it reads; and a prompt end on SIGTERM
// while a neighbour pass sleeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "arping/arping.h"
#include "harness.h"
#include "log/log.h"
#include "netns.h"

using namespace lrtest;

namespace
{

const std::string kUsage = "lanroster_arping [-h] [-a] [-t time] [-o timeout] [-p interval]\n"
                           "\t-t time\t\tARP refresh period in showing mode\n"
                           "\t-o timeout\tTimeout value of showing mode\n"
                           "\t-p interval\tPing interval of dhcp list\n"
                           "\t-a\t\tArping in normal mode after timeout\n"
                           "\t-d\t\tOpen arping debug\n"
                           "\t-h\t\tHelp\n";

TEST(ArpingOptions, Transcripts)
{
    // Text without digits, such as "abc", and a value as large as 0xffffffff must be refused with
    // the same message as 0, before any work starts.
    struct Case {
        std::vector<std::string> args;
        int want_exit;
        std::string want_console; // exactly, or (when it ends in the usage) its last part
    } cases[] = {
        {{"-h"}, 0, kUsage},
        {{"--help"}, 0, kUsage},
        {{"-d", "-h"}, 0, kUsage},
        {{"-t", "0"}, 1, "lanroster_arping: ERR: arping_interval has to be positive\n"},
        {{"--arping-time=0"}, 1, "lanroster_arping: ERR: arping_interval has to be positive\n"},
        {{"-t", "abc"}, 1, "lanroster_arping: ERR: arping_interval has to be positive\n"},
        {{"-t", "0xffffffff"}, 1, "lanroster_arping: ERR: arping_interval has to be positive\n"},
        {{"-o", "0"}, 1, "lanroster_arping: ERR: arping_timeout has to be positive\n"},
        {{"--arping-timeout", "0"},
         1,
         "lanroster_arping: ERR: arping_timeout has to be positive\n"},
        {{"-p", "0"}, 1, "lanroster_arping: ERR: ping_interval has to be positive\n"},
        {{"--ping-time", "-5"}, 1, "lanroster_arping: ERR: ping_interval has to be positive\n"},
        {{"-t", "5", "-p", "0"}, 1, "lanroster_arping: ERR: ping_interval has to be positive\n"},
        {{"-x"}, 1, "%P: invalid option -- 'x'\n" + kUsage},
        {{"-t"}, 1, "%P: option requires an argument -- 't'\n" + kUsage},
    };
    for (const Case &c : cases) {
        // A fresh root for each case keeps one run's console and syslog out of the next
        // comparison.
        router_root root;
        std::vector<std::string> argv{bin("src/lanroster_arping")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run(argv, root.env());
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        EXPECT_EQ(r.exit_code, c.want_exit) << label;
        EXPECT_EQ(r.out + r.err, "") << label << ": both streams go to the console";
        // getopt names the program by the path it was started with.
        std::string want = c.want_console;
        // Only the two-character marker is replaced, so "%P: invalid option" becomes the started
        // path followed by ": invalid option".
        if (want.rfind("%P", 0) == 0)
            want = argv[0] + want.substr(2);
        EXPECT_EQ(root.console(), want) << label;
        // Selects the range errors, which must reach syslog too; the search text leaves out the
        // console's program and level prefix.
        if (c.want_exit == 1 && want.find("positive") != std::string::npos) {
            EXPECT_TRUE(root.syslog_has(want.substr(strlen("lanroster_arping: ERR: ")))) << label;
        }
    }
}

TEST(ArpingOptions, NumbersAreDecimalHexadecimalOrOctal)
{
    // The wanted values stand in the order ping interval, arping interval, timeout, always-on,
    // with 60, 60, 120, 0 when no option is given. So "-t 010" is octal and changes only the
    // second value, to 8.
    struct Case {
        std::vector<std::string> args;
        arping_settings want;
    } cases[] = {
        {{}, {60, 60, 120, 0}},
        {{"-t", "0x10"}, {60, 16, 120, 0}},
        {{"-t", "010"}, {60, 8, 120, 0}},
        {{"-p", "10", "-o", "0X1f", "-a"}, {10, 60, 31, 1}},
        {{"--ping-time", "012", "--arping-time=7", "--always-on"}, {10, 7, 120, 1}},
        {{"-t", "5s"}, {60, 5, 120, 0}}, // the digits that lead
    };
    for (const Case &c : cases) {
        std::vector<std::string> words{"lanroster_arping"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // These pointers lead into the strings of words, so words must not grow or be changed
        // until parsing is over.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        arping_settings s;
        // All cases run in one process, so the parser must start from the first argument on each
        // call, whatever the previous case left behind.
        EXPECT_EQ(arping_parse_options(static_cast<int>(words.size()), argv.data(), &s), -1);
        std::string label = words.size() > 1 ? words[1] + " " + words.back() : "none";
        EXPECT_EQ(s.ping_interval, c.want.ping_interval) << label;
        EXPECT_EQ(s.arping_interval, c.want.arping_interval) << label;
        EXPECT_EQ(s.arping_timeout, c.want.arping_timeout) << label;
        EXPECT_EQ(s.arping_always_on, c.want.arping_always_on) << label;
    }
}

TEST(ArpingRun, EndsPromptlyOnSigtermWhileANeighbourPassSleeps)
{
    LR_NETNS_REQUIRE_ROOT();
    netns ns("apt-", "run");
    ASSERT_TRUE(ns.ok());
    ASSERT_TRUE(add_br_lan(ns));
    // One neighbour: with -a the first tick's pass probes it and then sleeps 27 s.
    ASSERT_EQ(ns.ip("neigh add 192.168.1.7 lladdr 02:00:00:00:00:07 dev br-lan nud permanent"), 0);
    // The network service tells the LAN address, so the neighbour counts as a LAN client.
    router_root root;
    child broker = root.start_broker();
    ASSERT_TRUE(broker.running());
    std::vector<std::string> netifd = ns.exec_prefix();
    netifd.insert(netifd.end(), {bin("sim/netifd/netifd-standin"), "br-lan"});
    child standin = spawn(netifd, root.env(), "", root.path("/standin.err"));
    // The program starts only once the LAN object is on the bus, so its request for the address
    // can be answered.
    ASSERT_TRUE(root.wait_for_object("network.interface.lan"));
    std::vector<std::string> argv = ns.exec_prefix();
    argv.insert(argv.end(), {bin("src/lanroster_arping"), "-d", "-a"});
    child c = spawn(argv, root.env());
    // Waiting for this line makes the signal arrive during the pass's sleep, not during startup.
    ASSERT_TRUE(wait_until([&] {
        return root.console().find("sleep_time: 30000\n") != std::string::npos;
    })) << root.console();
    // Well inside the sleep; the pass must not hold the exit back for the rest of it.
    EXPECT_EQ(c.stop(SIGTERM, 5000), 0) << root.console();
    std::string console = root.console();
    const std::string last = "lanroster_arping: ERR: lanroster arping has been finished\n";
    // Without this guard a shorter console would wrap the unsigned subtraction below and make
    // substr throw.
    ASSERT_GE(console.size(), last.size());
    EXPECT_EQ(console.substr(console.size() - last.size()), last) << console;
    EXPECT_NE(console.find("lanroster_arping: INFO: start\n"), std::string::npos);
    EXPECT_NE(console.find("lanroster_arping: INFO: init_arping\n"), std::string::npos);
    EXPECT_NE(console.find("lanroster_arping: dbg: [raw_arping] _arping =====> 192.168.1.7\n"),
              std::string::npos);
}

} // namespace
