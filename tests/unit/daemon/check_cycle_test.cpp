// The check cycle's order of steps in both roles, on a temporary root with the platform's
// commands as scripts: what each early stop leaves alone, and what carries over between cycles.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/text_copy.h"
#include "check/check_cycle.h"
#include "check/liveness.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "path_scripts.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
client_entry entry(const char *mac, const char *wire)
{
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, wire);
    copy_text_bounded(e.ip, "UNKNOWN");
    copy_text_bounded(e.hostname, "UNKNOWN");
    return e;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CheckCycle : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
        memset(profile_eths, 0, sizeof profile_eths);
        wireless_fill_pending = 0;
        use_dhcp_hook = 0;
        prev_sysmode = 0;
        client_table_dirty = 0;
        saved_level = g_log_level;
        g_log_level = 7;
        mode("RE");
        path.add("brctl", "printf 'port no\\tmac addr\\t\\tis local?\\tageing timer\\n'\n");
        path.printing("ubus", "{\n\t\"devices\": [\n\t]\n}\n");
        root.write("/tmp/lanroster/.keep", "");
        // A wireless client of this node, as association events leave it.
        myself_client_list[0] = entry("02-AA-00-00-00-01", "wireless");
    }
    void TearDown() override
    {
        g_log_level = saved_level;
        clear_neigh_client_list();
    }
    void mode(const char *m) { path.printing("uci", std::string(m) + "\n"); }
    std::string cycle()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        check_client_info();
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
    static bool has(const std::string &log, const std::string &line)
    {
        return log.find(line) != std::string::npos;
    }
    static size_t log_count(const std::string &log, const std::string &line)
    {
        size_t n = 0;
        for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
            ++n;
        return n;
    }

    temp_root root;
    path_scripts path{root};
    int saved_level = 0;
};

TEST_F(CheckCycle, RangeExtenderReportsUntilTheMainApHasBeenTold)
{
    // No broker here: the join is reported, stays unconfirmed, and what the main AP was told
    // does not move.
    std::string log = cycle();
    EXPECT_TRUE(has(log, "[check_client_info] RE update client info\n")) << log;
    EXPECT_TRUE(has(log, "[check_re_client_action] sending conn info to FAP\n")) << log;
    EXPECT_EQ(log_count(log, "ubus connect failed\n"), 2u) << log;
    EXPECT_TRUE(has(log, "[check_client_info] Failed to send client info to FAP, need to resent "
                         "again\n"));
    EXPECT_STREQ(cur_client_list[0].mac, "02-AA-00-00-00-01");
    EXPECT_EQ(last_client_list[0].in_use, 0);
    // Its own clients are written out for the mesh, with the history of wire types.
    EXPECT_NE(read_file(root.path("/tmp/lanroster/myself_client_list")).find("02-AA-00-00-00-01"),
              std::string::npos);
    EXPECT_NE(read_file(root.path("/tmp/lanroster/history_wire_type")).find("\"wireless\""),
              std::string::npos);
    // The same join again; once the main AP knows it, nothing is sent and the view advances.
    EXPECT_TRUE(has(cycle(), "sending conn info to FAP\n"));
    memcpy(last_client_list, cur_client_list, sizeof cur_client_list);
    log = cycle();
    EXPECT_FALSE(has(log, "send a message to FAP")) << log;
    EXPECT_TRUE(
        has(log, "[check_client_info] !!!no need to send to FAP, update last_client_list!!!\n"));
    EXPECT_EQ(memcmp(last_client_list, cur_client_list, sizeof cur_client_list), 0);
}

TEST_F(CheckCycle, RangeExtenderStopsEarlyWhileTheMeshIsNotReady)
{
    struct Case {
        const char *what;
        const char *onboarding;    // nullptr: no file
        const char *mesh_dev_list; // nullptr: no file
        bool runs;
    } cases[] = {
        {"onboarding", "1", nullptr, false},
        {"done onboarding", "0", nullptr, true},
        {"a bound device without the version mark", nullptr,
         "{\"dev1\":{\"role\":\"RE\"},\"dev2\":{\"role\":\"CAP\",\"lanroster_ver\":1}}", false},
        {"an unbound device does not block", nullptr,
         "{\"dev1\":{\"role\":\"UNBIND\"},\"dev2\":{\"role\":\"CAP\",\"lanroster_ver\":1}}", true},
    };
    for (const Case &c : cases) {
        unlink(root.path("/tmp/onboarding").c_str());
        unlink(root.path("/tmp/meshkeeper/mesh_dev_list").c_str());
        if (c.onboarding)
            root.write("/tmp/onboarding", c.onboarding);
        if (c.mesh_dev_list)
            root.write("/tmp/meshkeeper/mesh_dev_list", c.mesh_dev_list);
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
        std::string log = cycle();
        EXPECT_EQ(has(log, "RE update client info\n"), c.runs) << c.what << "\n" << log;
        EXPECT_EQ(cur_client_list[0].in_use, c.runs ? 1 : 0) << c.what;
        EXPECT_EQ(has(log, "!!!!!!send a message to FAP!!!!!!!!\n"), c.runs) << c.what;
    }
}

TEST_F(CheckCycle, RoleSwitches)
{
    // Main AP to range extender: the old view is forgotten, so every client is reported anew
    // (the first RE cycle here stops at onboarding, after the switch).
    root.write("/tmp/onboarding", "1");
    prev_sysmode = 1;
    last_client_list[3] = entry("02-BB-00-00-00-01", "wired");
    cycle();
    EXPECT_EQ(prev_sysmode, 0);
    EXPECT_EQ(last_client_list[3].in_use, 0);

    // Range extender to main AP (the DHCP hook in use, so no neighbour dump runs here).
    unlink(root.path("/tmp/onboarding").c_str());
    mode("AP");
    use_dhcp_hook = 1;
    std::string log = cycle();
    EXPECT_EQ(prev_sysmode, 1);
    EXPECT_FALSE(has(log, "RE update client info"));
    EXPECT_EQ(memcmp(last_client_list, cur_client_list, sizeof cur_client_list), 0);
}

TEST_F(CheckCycle, MainApWithTheDhcpHookSkipsTheDumpAndTheTableFile)
{
    mode("AP");
    use_dhcp_hook = 1;
    client_table_dirty = 1;
    root.write("/tmp/dhcp_hook.file",
               "[{\"mac\":\"02-AA-00-00-00-01\",\"ip\":\"192.168.1.20\",\"hostname\":\"tab\"}]");
    std::string log = cycle();
    EXPECT_FALSE(has(log, "fill neigh client list periodically")) << log;
    EXPECT_FALSE(has(log, "update client table"));
    EXPECT_EQ(client_table_dirty, 1) << "the flag stays for a cycle that writes the file";
    EXPECT_FALSE(root.exists("/tmp/lanroster/client_table"));
    EXPECT_STREQ(cur_client_list[0].ip, "192.168.1.20");
    EXPECT_STREQ(last_client_list[0].hostname, "tab") << "last_client_list advances every cycle";
}

TEST_F(CheckCycle, MainApRunsTheOnlinePassBeforeTheViewAdvances)
{
    mode("AP");
    use_dhcp_hook = 1;
    prev_sysmode = 1;
    // Online in the previous view, gone from this node's clients now.
    last_client_list[5] = entry("02-CC-00-00-00-01", "wireless");
    last_client_list[5].is_online = 1;
    std::string log = cycle();
    EXPECT_TRUE(has(log, "client(02-CC-00-00-00-01) disconnected\n")) << log;
    EXPECT_EQ(client_table_dirty, 1);
    EXPECT_TRUE(root.exists("/tmp/online_devlist"));
    EXPECT_EQ(last_client_list[5].in_use, 0);
}

TEST_F(CheckCycle, UnreadableWorkModeCountsAsTheMainAp)
{
    mode("");
    // get_sysmode counts a mode it cannot tell as the main AP; only a value other than 0 or 1
    // would stop the cycle, and get_sysmode never gives one.  The main AP's order runs.
    use_dhcp_hook = 1;
    std::string log = cycle();
    EXPECT_TRUE(has(log, "Start check updated client info.\n"));
    EXPECT_EQ(prev_sysmode, 1);
}
} // namespace
