// The roster's times when the wall clock steps under a running daemon: a router without a
// battery-backed clock starts in the past and is set by NTP later.  The cycle's end is run in
// this process on a steered clock, with the history in a temporary root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "core/clock.h"
#include "roster/history.h"
#include "roster/view_events.h"

namespace
{
constexpr int64_t k2000 = 946684800;  // where the clock starts: 2000-01-01
constexpr int64_t kReal = 1767225600; // the real time at the start: 2026-01-01
constexpr int64_t kMono0 = 40;        // seconds since boot at the start
constexpr int64_t kSecond = 1000000;

class RosterClockStep : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.write("/etc/config/lanroster", "config history 'history'\n\toption path "
                                            "'/tmp/h/history.json'\n\toption interval '60'\n");
        memset(cur_client_list, 0, sizeof cur_client_list);
        clock_steer(k2000 * kSecond, kMono0 * kSecond);
    }
    void TearDown() override
    {
        roster_stop();
        clock_release();
        memset(cur_client_list, 0, sizeof cur_client_list);
    }
    static void online(int slot, const char *mac)
    {
        client_entry &e = cur_client_list[slot];
        e.in_use = 1;
        e.is_online = 1;
        copy_text_bounded(e.mac, mac);
        copy_text_bounded(e.wire_type, "wired");
        copy_text_bounded(e.connection_type, "wired");
        copy_text_bounded(e.device_id, "NODE-MAIN");
        copy_text_bounded(e.ip, "UNKNOWN");
        copy_text_bounded(e.hostname, "UNKNOWN");
    }
    // One cycle's end after the clocks moved on by seconds; no neighbour dump of this host.
    static void cycle(int64_t seconds)
    {
        clock_advance(seconds * kSecond);
        roster_neigh_dump_seen(nullptr, 0);
        roster_cycle_end(true);
    }
    static const roster_client &client(const char *mac)
    {
        uint8_t b[6];
        EXPECT_TRUE(roster_mac_parse(mac, b)) << mac;
        const roster_client *c = roster_view_find(roster_clients, b);
        static roster_client none{};
        EXPECT_NE(c, nullptr) << mac;
        return c ? *c : none;
    }
    // The file's entry of mac as "first_seen last_seen", "" when absent.
    std::string in_file(const char *mac_text)
    {
        std::string text = root.read("/tmp/h/history.json");
        auto t = std::make_unique<history_table>();
        EXPECT_TRUE(history_parse(text.data(), text.size(), *t)) << text;
        uint8_t b[6];
        EXPECT_TRUE(roster_mac_parse(mac_text, b));
        const history_entry *e = history_find(*t, history_key(b));
        return e ? std::to_string(e->first_seen) + " " + std::to_string(e->last_seen) : "";
    }
    temp_root root;
};

constexpr const char *kMacA = "00-11-22-33-44-0A";
constexpr const char *kMacB = "00-11-22-33-44-0B";
constexpr const char *kMacOld = "00-11-22-33-44-0C";    // in the file, offline
constexpr const char *kMacReturn = "00-11-22-33-44-0D"; // in the file, back online

// Two clients join while the clock shows the year 2000; NTP then sets it to the real time.
// Afterwards their times are those of the real joins, in the view and in the file; the times
// the file held from before this start stay as they were.
TEST_F(RosterClockStep, TimesOfThisRunFollowTheWallClockWhenItSteps)
{
    root.write("/tmp/h/history.json",
               "{\"clients\":[{\"mac\":\"00-11-22-33-44-0C\",\"first_seen\":1700000000,"
               "\"last_seen\":1700000500},{\"mac\":\"00-11-22-33-44-0D\",\"first_seen\":"
               "1700001000,\"last_seen\":1700002000}]}");
    roster_start();
    online(0, kMacA);
    online(2, kMacReturn);
    cycle(0);
    online(1, kMacB);
    cycle(15);
    EXPECT_EQ(client(kMacA).first_seen, k2000) << "nothing to tell yet that the clock is wrong";

    clock_step_wall((kReal - k2000) * kSecond); // NTP sync
    cycle(15);
    EXPECT_EQ(client(kMacA).first_seen, kReal);
    EXPECT_EQ(client(kMacA).online_since, kReal);
    EXPECT_EQ(client(kMacA).last_seen, kReal + 30);
    EXPECT_EQ(client(kMacB).first_seen, kReal + 15);
    EXPECT_EQ(client(kMacB).online_since, kReal + 15);
    EXPECT_EQ(client(kMacReturn).first_seen, 1700001000) << "from before this start";
    EXPECT_EQ(client(kMacReturn).online_since, kReal);
    cycle(15);
    EXPECT_EQ(client(kMacA).first_seen, kReal) << "once re-anchored, it stays";
    EXPECT_EQ(client(kMacA).last_seen, kReal + 45);

    roster_stop();
    EXPECT_EQ(in_file(kMacA), std::to_string(kReal) + " " + std::to_string(kReal + 45));
    EXPECT_EQ(in_file(kMacB), std::to_string(kReal + 15) + " " + std::to_string(kReal + 45));
    EXPECT_EQ(in_file(kMacReturn), "1700001000 " + std::to_string(kReal + 45));
    EXPECT_EQ(in_file(kMacOld), "1700000000 1700000500");
}

// Which moves of the wall clock count as a step: NTP's slewing and a second's rounding leave the
// times alone, so they do not wobble from cycle to cycle; a step either way re-anchors them.
TEST_F(RosterClockStep, OnlyAStepOfMoreThanAFewSecondsReanchors)
{
    struct Case {
        int64_t step_s;
        int64_t want_first_seen;
    } cases[] = {
        {1, k2000},     {-2, k2000},       {3, k2000},
        {4, k2000 + 4}, {-10, k2000 - 10}, {-3600, k2000 - 3600},
    };
    for (const Case &c : cases) {
        clock_steer(k2000 * kSecond, kMono0 * kSecond);
        roster_start();
        online(0, kMacA);
        cycle(0);
        clock_step_wall(c.step_s * kSecond);
        cycle(15);
        EXPECT_EQ(client(kMacA).first_seen, c.want_first_seen) << "step " << c.step_s;
        EXPECT_EQ(client(kMacA).online_since, c.want_first_seen) << "step " << c.step_s;
        roster_stop();
        std::remove(root.path("/tmp/h/history.json").c_str());
    }
}

// A full history that this start loaded, and new clients seen while the clock is still in the
// year 2000: the clients that make room are the ones least recently seen, the loaded ones, not
// the ones seen minutes ago whose times only look old.
TEST_F(RosterClockStep, EvictionOrderDoesNotFollowAWrongClock)
{
    std::string text = "{\"clients\":[";
    for (int i = 0; i < kHistoryMax; ++i) {
        char row[128];
        snprintf(row, sizeof row,
                 "%s{\"mac\":\"02-00-00-00-%02X-%02X\",\"first_seen\":1700000000,"
                 "\"last_seen\":%d}",
                 i ? "," : "", i >> 8, i & 0xff, 1700000000 + i);
        text += row;
    }
    root.write("/tmp/h/history.json", text + "]}");
    roster_start();
    ASSERT_EQ(roster_history.count, kHistoryMax);
    online(0, kMacA);
    cycle(0);
    online(1, kMacB);
    cycle(15);
    uint8_t a[6], oldest[6], second[6], third[6];
    ASSERT_TRUE(roster_mac_parse(kMacA, a));
    ASSERT_TRUE(roster_mac_parse("02-00-00-00-00-00", oldest));
    ASSERT_TRUE(roster_mac_parse("02-00-00-00-00-01", second));
    ASSERT_TRUE(roster_mac_parse("02-00-00-00-00-02", third));
    EXPECT_NE(history_find(roster_history, history_key(a)), nullptr)
        << "seen 15 s ago: kept, whatever its date says";
    EXPECT_EQ(history_find(roster_history, history_key(oldest)), nullptr);
    EXPECT_EQ(history_find(roster_history, history_key(second)), nullptr);
    EXPECT_NE(history_find(roster_history, history_key(third)), nullptr);
}

} // namespace
