// The live view on a real br-lan: the kernel's bridge-learning, neighbour and link
// notifications, and its own probe of a stale entry, as the daemon's loop receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "base/text_copy.h"
#include "core/lan_info.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "loop/loop.h"
#include "netns.h"
#include "roster/live_netlink.h"
#include "roster/live_view.h"
#include "roster/presence.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

using namespace lrtest;

namespace
{
// Apart from the simulator runs' "lre-", whose "sim down" removes every namespace of theirs.
const char kPrefix[] = "lrg-";
const char kDesk[] = "02:1e:00:00:00:30";
const uint8_t kDeskMac[6] = {0x02, 0x1e, 0x00, 0x00, 0x00, 0x30};

// br-lan with the LAN port eth1, whose cable leads to a desktop (192.168.1.30) in a namespace
// of its own; neighbour entries go stale half a second after their last confirmation.
class LiveOnBrLan : public ::testing::Test
{
  public:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok() && desk.ok());
        ASSERT_TRUE(ip_steps(lan, {"link add br-lan type bridge"}));
        ASSERT_TRUE(plug_cable(lan, "eth1", desk, kDesk, "192.168.1.30/24"));
        ASSERT_TRUE(ip_steps(lan, {"addr add 192.168.1.1/24 dev br-lan", "link set br-lan up"}));
        ASSERT_EQ(lan.exec("sysctl -qw net.ipv4.neigh.br-lan.base_reachable_time_ms=500"), 0);

        memset(profile_eths, 0, sizeof profile_eths);
        copy_text_bounded(profile_eths[0], "eth1");
        memset(myself_eth_status, 0, sizeof myself_eth_status);
        myself_eth_status_valid = 1;
        copy_text_bounded(local_dev_id, "NODE-MAIN");
        // The LAN identity the probes are sent from.
        copy_text_bounded(lanIP, "192.168.1.1");
        unsigned m[6] = {};
        ASSERT_EQ(sscanf(lan.output("cat /sys/class/net/br-lan/address").c_str(),
                         "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]),
                  6);
        for (int i = 0; i < 6; ++i)
            lanMAC[i] = static_cast<uint8_t>(m[i]);
        presence_realtime = 1;
        presence_leave_after = 2;
        if (getenv("LR_TEST_DEBUG"))
            g_log_level = 7;
        roster_clients.count = 0;
        live_reset();
        ASSERT_EQ(loop_init(), 0);
        // The daemon lives in the LAN's namespace: interface names are looked up there.
        in_lan = std::make_unique<netns_scope>(lan);
        ASSERT_TRUE(in_lan->entered());
        ASSERT_TRUE(live_netlink_open());
    }
    void TearDown() override
    {
        live_netlink_close();
        live_reset();
        loop_done();
        in_lan.reset();
        lanIP[0] = '\0';
        memset(lanMAC, 0, sizeof lanMAC);
    }
    // Serves the loop until pred holds (or a generous bound passes).
    bool serve_until(const std::function<bool()> &pred, int timeout_ms = 20000)
    {
        return wait_until(
            [&] {
                loop_run_once(50);
                return pred();
            },
            timeout_ms);
    }
    const roster_client *desk_record() const { return roster_view_find(roster_clients, kDeskMac); }
    bool desk_online() const
    {
        const roster_client *c = desk_record();
        return c && c->online;
    }
    std::string lan_neigh() const { return lan.output("ip neigh show 192.168.1.30"); }
    netns lan{kPrefix, "lan"};
    netns desk{kPrefix, "desk"};
    std::unique_ptr<netns_scope> in_lan;
    temp_root root;
};

TEST_F(LiveOnBrLan, JoinOnLearningLeaveWhenProbesFailBackOnAnswer)
{
    ASSERT_EQ(desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_TRUE(serve_until([&] { return desk_online(); })) << "the bridge learned it";
    EXPECT_STREQ(desk_record()->port, "eth1");
    EXPECT_STREQ(desk_record()->wire_type, "wired");
    EXPECT_STREQ(desk_record()->node, "NODE-MAIN");

    serve_until([&] { return !desk_online(); }, 4000);
    EXPECT_TRUE(desk_online()) << "it answers the probes of its stale entry\n" << lan_neigh();
    // The desktop stops answering: the probes of its stale entry (or the kernel's own, the
    // entry having been used) go unanswered, and after the grace it leaves.
    ASSERT_EQ(desk.ip("addr flush dev eth0"), 0);
    ASSERT_TRUE(serve_until([&] { return !desk_online(); }, 30000)) << lan_neigh();
    EXPECT_EQ(live_watch_count(), 0u);

    // It answers again.
    ASSERT_EQ(desk.ip("addr add 192.168.1.30/24 dev eth0"), 0);
    ASSERT_EQ(desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_TRUE(serve_until([&] { return desk_online(); })) << lan_neigh();
}

TEST_F(LiveOnBrLan, APulledCableIsALeave)
{
    // Before the first rebuild has said which ports lead to other mesh nodes, a learning on a
    // LAN port is no client's.
    myself_eth_status_valid = 0;
    ASSERT_EQ(desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    serve_until([] { return false; }, 1500);
    EXPECT_FALSE(desk_online());
    myself_eth_status_valid = 1;
    // The cable pulled and put back: the bridge forgets the MAC and learns it anew.
    ASSERT_EQ(desk.ip("link set eth0 down"), 0);
    ASSERT_EQ(desk.ip("link set eth0 up"), 0);
    ASSERT_EQ(desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_TRUE(serve_until([&] { return desk_online(); }));
    ASSERT_EQ(desk.ip("link set eth0 down"), 0);
    ASSERT_TRUE(serve_until([&] { return !desk_online(); }));
    // A port behind which another mesh node sits is not a client's cable.
    ASSERT_EQ(desk.ip("link set eth0 up"), 0);
    ASSERT_EQ(desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_TRUE(serve_until([&] { return desk_online(); }));
    myself_eth_status[0] = 1;
    ASSERT_EQ(desk.ip("link set eth0 down"), 0);
    // The link's notification has been served once the kernel's own neighbour flush has.
    serve_until([] { return false; }, 1500);
    EXPECT_TRUE(desk_online());
}
// A desktop that went quiet comes back while the bridge still holds its MAC on the port (a
// switch in between never tells of the desktop going), so nothing is learned anew; the kernel
// would confirm its entry only after the first-probe delay, made a minute here, and only once
// this node sends it something.  Its first word brings it back, whether its entry was left
// stale by the unanswered probes or the kernel had given up on it (state: the entry's state
// after the leave, made so).
void fall_silent_and_come_back(LiveOnBrLan &t, const char *state)
{
    ASSERT_EQ(t.desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_TRUE(t.serve_until([&] { return t.desk_online(); })) << t.lan_neigh();
    ASSERT_EQ(t.desk.ip("addr flush dev eth0"), 0);
    ASSERT_TRUE(t.serve_until([&] { return !t.desk_online(); }, 30000)) << t.lan_neigh();
    // Replaced, as the entry may have failed and gone already; the kernel probes a probed
    // entry and fails it.
    std::string nud = strcmp(state, "STALE") == 0 ? "stale" : "probe";
    ASSERT_EQ(t.lan.ip("neigh replace 192.168.1.30 dev br-lan lladdr " + std::string(kDesk) +
                       " nud " + nud),
              0);
    ASSERT_TRUE(t.serve_until([&] { return t.lan_neigh().find(state) != std::string::npos; }))
        << t.lan_neigh();
    ASSERT_NE(t.lan.output("bridge fdb show br br-lan").find(kDesk), std::string::npos)
        << "the bridge still holds it on eth1";
    ASSERT_EQ(t.lan.exec("sysctl -qw net.ipv4.neigh.br-lan.delay_first_probe_time=60"), 0);
    // Back, with its caches empty as after a restart.
    ASSERT_EQ(t.desk.ip("addr add 192.168.1.30/24 dev eth0"), 0);
    ASSERT_EQ(t.desk.ip("neigh flush dev eth0"), 0);
    ASSERT_EQ(t.desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    EXPECT_TRUE(t.serve_until([&] { return t.desk_online(); })) << t.lan_neigh();
    EXPECT_STREQ(t.desk_record()->port, "eth1");
}

TEST_F(LiveOnBrLan, ADeskThatFellSilentIsBackAtItsFirstWord)
{
    fall_silent_and_come_back(*this, "STALE");
}

TEST_F(LiveOnBrLan, ADeskWhoseEntryFailedIsBackAtItsFirstWord)
{
    fall_silent_and_come_back(*this, "FAILED");
}

// A daemon that has just started knows its client ports from their settings, before its first
// check cycle has rebuilt its tables: a cable plugged in then is a join at once.
TEST_F(LiveOnBrLan, ACableBeforeTheFirstCycleIsAJoin)
{
    live_netlink_close();
    memset(myself_eth_status, 0xff, sizeof myself_eth_status);
    myself_eth_status_valid = 0;
    ASSERT_TRUE(live_netlink_open());
    EXPECT_EQ(myself_eth_status_valid, 1);
    EXPECT_EQ(myself_eth_status[0], 0) << "no mesh node behind eth1 in the settings";
    ASSERT_EQ(desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null"), 0);
    ASSERT_TRUE(serve_until([&] { return desk_online(); }));
    EXPECT_STREQ(desk_record()->port, "eth1");
}
} // namespace
