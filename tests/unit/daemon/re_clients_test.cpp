// The main AP's fetch of the range extenders' client lists and their merge into cur_client_list,
// on a temporary root with "ps" and "get_re_client_list" as scripts on PATH.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/text_copy.h"
#include "check/re_clients.h"
#include "check/readiness.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "path_scripts.h"
#include "sources/wireless_ifaces.h"

namespace
{
// The tests call get_re_client_list as the daemon's cycle would and steer it through files: the
// mesh device list, the onboarding mark, the retry marker and a scripted ps. A scripted fetch
// command leaves one line for each run, which fetches() counts. The decision's state is kept in
// globals from one call to the next, so several tests call repeatedly and watch that state change.
// The merge tests write the gathered list themselves and check the rows that arrive in
// cur_client_list.
const char kBoundReady[] = "{\"aa\":{\"role\":\"CAP\",\"lanroster_ver\":1},"
                           "\"bb\":{\"role\":\"RE\",\"lanroster_ver\":1}}";

// source_type stays 0, which marks the entry as this node's own client. A test that wants the
// merge to update the entry sets it to 1.
client_entry local_client(const char *mac)
{
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.ip, "192.168.1.20");
    copy_text_bounded(e.hostname, "local");
    copy_text_bounded(e.connection_type, "band5");
    copy_text_bounded(e.device_id, "MAINAP");
    e.signal_level_5g = 3;
    return e;
}

class ReClients : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(cur_client_list, 0, sizeof cur_client_list);
        // Starting from 0, a list of two bound devices counts as a change and makes a fetch due.
        // Tests that want no fetch set this to 2 first.
        last_bound_mesh_dev_count = 0;
        need_re_client_list = 0;
        get_client_list_times = 0;
        // With the DHCP hook in use, the merge enters new clients as online.
        use_dhcp_hook = 1;
        saved_level = g_log_level;
        // Raised so that the messages the tests search for are not filtered out; TearDown restores
        // the old level.
        g_log_level = 7;
        // Creates the folder as well. The fetch script redirects its output into it, and a shell
        // redirection does not create folders.
        root.write("/tmp/lanroster/.keep", "");
        // Each run of the gathering command leaves a line, and the list it gathered.
        path.add("get_re_client_list",
                 "echo run >>\"$LANROSTER_ROOT/tmp/fetches\"\n"
                 "echo '[]' >\"$LANROSTER_ROOT/tmp/lanroster/re_client_list\"\n");
        // The default is a ps listing without peerscan, so nothing holds back a fetch unless a
        // test asks for it.
        peerscan(false);
    }
    void TearDown() override
    {
        g_log_level = saved_level;
        use_dhcp_hook = 0;
    }
    void peerscan(bool running) const
    {
        // Both listings have a header and one process. Only the first names peerscan, which gives
        // the count of 1 seen in the log.
        path.printing("ps", running
                                ? "  PID USER       VSZ STAT COMMAND\n  812 root      1200 S    "
                                  "peerscan -i ath04\n"
                                : "  PID USER       VSZ STAT COMMAND\n    1 root      1200 S "
                                  "   init\n");
    }
    size_t fetches() const
    {
        // The file does not exist until the first fetch; it then reads as empty and the count is
        // 0.
        std::string text = root.read("/tmp/fetches");
        size_t n = 0;
        for (size_t p = text.find("run"); p != std::string::npos; p = text.find("run", p + 1))
            ++n;
        return n;
    }
    std::string run(void (*fn)())
    {
        // Both streams are captured and joined, standard output first, so a test can find a line
        // in the result but cannot rely on the order between the streams.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fn();
        std::string out = testing::internal::GetCapturedStdout();
        return out + testing::internal::GetCapturedStderr();
    }
    std::string merge(const std::string &list)
    {
        // Works only while no fetch is due, because the fetch script would overwrite this list
        // with "[]" before it is merged. Without a mesh device list the count stays at 0, equal to
        // the starting value, so none is.
        root.write("/tmp/lanroster/re_client_list", list);
        return run(get_re_client_list);
    }
    static bool has(const std::string &log, const std::string &line)
    {
        return log.find(line) != std::string::npos;
    }

    temp_root root;
    // Must stay below root: it is built from root's path, and being destroyed first it restores
    // PATH while the folder still exists.
    path_scripts path{root};
    int saved_level = 0;
};

TEST_F(ReClients, ReadyMeshWithNothingNewMergesTheOldListWithoutFetching)
{
    root.write("/tmp/meshkeeper/mesh_dev_list", kBoundReady);
    // Equal to the two devices in kBoundReady, so the count shows no change and the old list is
    // merged as it stands.
    last_bound_mesh_dev_count = 2;
    std::string log = merge("[{\"mac\":\"02-BB-00-00-00-01\",\"wire_type\":\"wireless\","
                            "\"ip\":\"192.168.1.50\",\"hostname\":\"tab\",\"device_id\":\"RE1\"}]");
    EXPECT_EQ(fetches(), 0u) << log;
    EXPECT_EQ(get_client_list_times, 0);
    EXPECT_STREQ(cur_client_list[0].mac, "02-BB-00-00-00-01");
    EXPECT_STREQ(cur_client_list[0].device_id, "RE1");
    // This node's own clients went out first, for the mesh to gather.
    EXPECT_EQ(root.read("/tmp/lanroster/myself_client_list"), "[]");
}

// A range extender's list is outside input too: its names are valid UTF-8 once merged.
TEST_F(ReClients, NamesBecomeValidText)
{
    root.write("/tmp/meshkeeper/mesh_dev_list", kBoundReady);
    last_bound_mesh_dev_count = 2;
    merge("[{\"mac\":\"02-BB-00-00-00-01\",\"wire_type\":\"wireless\","
          "\"ip\":\"192.168.1.50\",\"hostname\":\"B\x9aRO\xe2\x82\",\"device_id\":\"RE1\"}]");
    EXPECT_STREQ(cur_client_list[0].hostname, "B\xef\xbf\xbdRO\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(ReClients, FetchWaitsForPeerscanThenRunsOnce)
{
    root.write("/tmp/meshkeeper/mesh_dev_list", kBoundReady);
    peerscan(true);
    std::string log = run(get_re_client_list); // the count went from 0 to 2
    EXPECT_EQ(fetches(), 0u);
    EXPECT_TRUE(has(log, "need to get_re_client_list\n")) << log;
    EXPECT_TRUE(has(log, "[check_peerscan_is_running] num_of_peerscan:1\n")) << log;
    EXPECT_TRUE(has(log, "peerscan is running now, wait a minutes to get_re_client_list\n"));
    // The due fetch is remembered here. The second call sees 2 devices before and after, and would
    // otherwise forget it.
    EXPECT_EQ(need_re_client_list, 1);
    run(get_re_client_list); // the count is unchanged now, the fetch is still due
    EXPECT_EQ(fetches(), 0u);
    peerscan(false);
    log = run(get_re_client_list);
    EXPECT_EQ(fetches(), 1u) << log;
    // The counter reads 1 on the third call, so the two calls that only waited did not advance it.
    EXPECT_TRUE(has(log, "need to get re client list. get_client_list_times:1\n"));
    EXPECT_TRUE(has(log, "[get_re_client_list] !!!FAP get re_client_list!!!\n"));
    EXPECT_EQ(need_re_client_list, 0);
    // The flag is cleared and the count unchanged, so a further call must not fetch again.
    run(get_re_client_list);
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(ReClients, PermanentMarkerFetchesAtDecisionsOneTwoThreeThenEveryThird)
{
    root.write("/tmp/meshkeeper/mesh_dev_list", kBoundReady);
    last_bound_mesh_dev_count = 2;
    // The file is empty: its presence alone asks for another fetch.
    root.write("/tmp/lanroster/get_client_list_again", "");
    std::vector<int> fetched_at;
    for (int decision = 1; decision <= 12; ++decision) {
        // A fetch is recognised by the count growing during this call. Decisions 4 and 5, for
        // example, must leave it alone and log the slow retry, and decision 6 fetches again.
        size_t before = fetches();
        std::string log = run(get_re_client_list);
        if (fetches() > before)
            fetched_at.push_back(decision);
        else
            EXPECT_TRUE(has(log, "retry get_re_client_list slowly, get_client_list_times:" +
                                     std::to_string(decision) + "\n"))
                << log;
    }
    EXPECT_EQ(fetched_at, (std::vector<int>{1, 2, 3, 6, 9, 12}));
    // The daemon never removes the marker.
    EXPECT_EQ(access(root.path("/tmp/lanroster/get_client_list_again").c_str(), F_OK), 0);
}

TEST_F(ReClients, MissingVersionMarkFetchesEveryCycleAndOnboardingNever)
{
    // A bound device without a version makes the mesh not ready. Every cycle then fetches
    // directly, without the peerscan check, the due flag or the counter.
    root.write("/tmp/meshkeeper/mesh_dev_list", "{\"bb\":{\"role\":\"RE\"}}");
    peerscan(true); // not consulted
    for (int i = 0; i < 5; ++i)
        run(get_re_client_list);
    EXPECT_EQ(fetches(), 5u);
    EXPECT_EQ(need_re_client_list, 0);
    EXPECT_EQ(get_client_list_times, 0);
    root.write("/tmp/onboarding", "1");
    // The list holds one bound device, so any decision made now would replace the 7. That it
    // survives shows that onboarding stops the call before that point.
    last_bound_mesh_dev_count = 7;
    std::string log = run(get_re_client_list);
    EXPECT_EQ(fetches(), 5u);
    EXPECT_TRUE(has(log, "[get_re_client_list] heartbeating: stop to get a new re client list\n"));
    EXPECT_EQ(last_bound_mesh_dev_count, 7); // the decision's state is left alone
}

TEST_F(ReClients, AFailingPsCountsAsNoPeerscan)
{
    // Two devices against a last count of 0 make a fetch due, so only the ps result could hold it
    // back.
    root.write("/tmp/meshkeeper/mesh_dev_list", kBoundReady);
    path.add("ps", "exit 1\n"); // prints nothing: a count of 0, so the fetch runs
    run(get_re_client_list);
    EXPECT_EQ(fetches(), 1u);
}

TEST_F(ReClients, MergeKeepsLocalClientsAndFollowsTheFieldRules)
{
    cur_client_list[0] = local_client("02-AA-00-00-00-01");
    cur_client_list[1] = local_client("02-AA-00-00-00-02");
    // Marks the second entry as one the merge may update, unlike the first.
    cur_client_list[1].source_type = 1;
    // A copy from before the merge, so that a change to any field of the local client shows up,
    // although the list offers other values for the same MAC.
    const client_entry local = cur_client_list[0];
    std::string log = merge(
        "[{\"mac\":\"02-AA-00-00-00-01\",\"wire_type\":\"wired\",\"ip\":\"1.2.3.4\","
        "\"hostname\":\"x\",\"source_type\":1,\"signal_level_5g\":9},"
        "{\"mac\":\"02-AA-00-00-00-02\",\"wire_type\":\"wired\",\"ip\":\"192.168.1.21\","
        "\"hostname\":\"moved\",\"source_type\":1,\"connection_type\":\"\",\"device_id\":\"\","
        "\"is_guest\":1,\"network_type\":0,\"client_type\":3},"
        "{\"mac\":\"02-CC-00-00-00-01\",\"wire_type\":\"wireless\",\"ip\":\"192.168.1.60\","
        "\"hostname\":\"guestpad\",\"is_guest\":1,\"network_type\":2,\"connection_type\":\"\","
        "\"device_id\":\"RE2\",\"signal_level_2g\":300,\"device_level\":1}]");
    EXPECT_EQ(memcmp(&cur_client_list[0], &local, sizeof local), 0) << "local client untouched";
    EXPECT_TRUE(has(log, "is local client, no need to update.\n")) << log;
    const client_entry &upd = cur_client_list[1];
    EXPECT_STREQ(upd.wire_type, "wired");
    EXPECT_STREQ(upd.hostname, "moved");
    EXPECT_EQ(upd.network_type, 1); // network type 0 follows is_guest
    EXPECT_EQ(upd.is_guest, 1);
    EXPECT_STREQ(upd.connection_type, "band5"); // empty values do not overwrite
    EXPECT_STREQ(upd.device_id, "MAINAP");
    EXPECT_EQ(upd.client_type, 3);
    // It was 3 and the list has no such key: a missing number becomes 0, while an empty text keeps
    // the old value.
    EXPECT_EQ(upd.signal_level_5g, 0);
    // The unknown MAC goes into the first free slot, behind the two existing entries.
    const client_entry &add = cur_client_list[2];
    EXPECT_EQ(add.in_use, 1);
    EXPECT_EQ(add.is_online, 1); // the DHCP hook is in use
    // A type other than 0 is taken as given, even though is_guest is 1.
    EXPECT_EQ(add.network_type, 2);
    EXPECT_EQ(add.is_guest, 1);
    EXPECT_STREQ(add.connection_type, "");
    EXPECT_STREQ(add.device_id, "RE2");
    // The field holds one byte, so 300 is stored as 44.
    EXPECT_EQ(add.signal_level_2g, 300 & 0xff);
}

TEST_F(ReClients, BadListsMergeNothingAndSayWhy)
{
    // An empty logged list only means that no message is required, not that the log must be
    // silent.
    struct Case {
        const char *what;
        std::string text;
        std::vector<const char *> logged;
    } cases[] = {
        {"empty file", "", {"fail to get file size\n", "re_client_list is NULL ptr.\n"}},
        {"empty array", "[]", {}},
        {"not an array", "{\"mac\":\"02-BB-00-00-00-01\"}", {}},
        {"not JSON", "[{\"mac\":", {"can not parse tmp_re_client_list\n"}},
        {"deep nesting",
         std::string(5000, '[') + std::string(5000, ']'),
         {"can not parse tmp_re_client_list\n"}},
        {"wrong types and missing keys",
         "[1,\"x\",null,{\"mac\":5,\"wire_type\":\"wired\",\"ip\":\"1\",\"hostname\":\"h\"},"
         "{\"mac\":\"02-BB-00-00-00-01\",\"ip\":\"1\",\"hostname\":\"h\"}]",
         {"key 'mac' or 'wire_type' 'hostname' or 'ipstr' doesn't exist in client.\n"}},
    };
    for (const Case &c : cases) {
        memset(cur_client_list, 0, sizeof cur_client_list);
        std::string log = merge(c.text);
        for (const char *line : c.logged)
            EXPECT_TRUE(has(log, line)) << c.what << ": " << line << "\n" << log;
        // Slot 0 being free in a table cleared just before shows that no client was added.
        EXPECT_EQ(client_table_find_free(cur_client_list, kClientSlots), 0) << c.what;
    }
    // A missing file takes another path than an empty one: opening it fails, where the empty file
    // fails on its size.
    unlink(root.path("/tmp/lanroster/re_client_list").c_str());
    std::string log = run(get_re_client_list);
    EXPECT_TRUE(has(log, "fp is NULL ptr.\n")) << log;
    EXPECT_TRUE(has(log, "re_client_list is NULL ptr.\n"));
}

TEST_F(ReClients, MoreClientsThanSlotsFillTheTableAndStop)
{
    std::string list = "[";
    for (int i = 0; i < 10000; ++i) {
        char mac[18];
        // The number is split over the last two MAC bytes, so all 10000 clients differ: the last
        // one, 9999, ends in 27-0F.
        snprintf(mac, sizeof mac, "02-BB-00-00-%02X-%02X", i >> 8, i & 0xff);
        list += std::string(i ? "," : "") + "{\"mac\":\"" + mac +
                "\",\"wire_type\":\"wireless\",\"ip\":\"192.168.1.9\",\"hostname\":\"" +
                std::string(100, 'h') + "\"}";
    }
    std::string log = merge(list + "]");
    EXPECT_EQ(client_table_find_free(cur_client_list, kClientSlots), -1);
    // Slot 511 holds client 511, which is 0x01FF, so the slots were filled in list order.
    EXPECT_STREQ(cur_client_list[511].mac, "02-BB-00-00-01-FF");
    // The 100 characters are cut to the field size less one, which leaves room for the terminator.
    EXPECT_EQ(strlen(cur_client_list[511].hostname), sizeof cur_client_list[511].hostname - 1);
    size_t full = 0;
    for (size_t p = log.find("Can't find an idle client pos.\n"); p != std::string::npos;
         p = log.find("Can't find an idle client pos.\n", p + 1))
        ++full;
    // A single message shows that the merge ends at the first client without a slot and does not
    // try the thousands behind it.
    EXPECT_EQ(full, 1u);
}
} // namespace
