// The main AP's view of the range extenders' stations as their reports come in, with the main
// AP's own neighbour table holding an entry for each (as it does for minutes after a station
// went): a station its extender no longer reports and that is seen only behind a mesh node's
// uplink has left, and one another extender reports has roamed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "live_events.h"
#include "netns.h"

using namespace lrtest;

namespace
{
// Apart from the other suites' namespaces ("lrg-" of the live view's netlink tests).
const char kPrefix[] = "lri-";
// The pulled cable's namespaces.
const char kCablePrefix[] = "lri2-";

const re_client kPhone{"06-11-22-33-44-66", "192.168.1.66", "phone", "band5", "RE-ONE"};
const re_client kPhoneAtTwo{kPhone.mac, kPhone.ip, "phone", "band5", "RE-TWO"};
// What an extender's bridge still holds once the station went: its MAC behind the uplink.
const re_client kPhoneTrace{kPhone.mac, "UNKNOWN", "phone", "wired", "RE-ONE", "wired", 1};
const re_client kDesk{"06-11-22-33-44-77", "192.168.1.77", "desk", "wired", "RE-ONE", "wired"};
const re_client kDeskTraceAtTwo{kDesk.mac, "UNKNOWN", "desk", "wired", "RE-TWO", "wired", 1};

struct mesh_case {
    const char *name;
    std::vector<std::vector<re_client>> reports; // one check cycle each, in order
    std::vector<std::string> told;
    const re_client *watched;
    bool online;               // the watched client, at the end
    const char *nud = "stale"; // the state of the main AP's neighbour entries
    // The main AP's bridge ageing in its centiseconds (0: the kernel's); the next report comes
    // once that much has passed since the entries were made.
    int ageing_cs = 0;
};

const mesh_case kCases[] = {
    {"LeftItsExtender", {{kPhone}, {kPhoneTrace}}, {"join", "leave"}, &kPhone, false},
    {"RoamedToTheOtherExtender",
     {{kPhone}, {kPhoneTrace, kPhoneAtTwo}},
     {"join", "roam"},
     &kPhone,
     true},
    // The new extender's report comes a moment after the old one's.
    {"RoamedAndTheNewReportCameLater",
     {{kPhone}, {kPhoneTrace}, {kPhoneTrace, kPhoneAtTwo}},
     {"join", "roam"},
     &kPhone,
     true},
    // A wired client of one extender that the other sees behind its uplink stays where it is.
    {"AWiredClientBehindAnExtenderStays",
     {{kDesk}, {kDesk, kDeskTraceAtTwo}},
     {"join"},
     &kDesk,
     true},
    // Gone quiet from its extender, which forgot it, while the other still sees its MAC behind
    // the uplink: an entry that is only stale (or being probed) is no answer, so it left.
    {"AWiredClientSeenOnlyBehindAnUplinkLeaves",
     {{kDesk}, {kDeskTraceAtTwo}},
     {"join", "leave"},
     &kDesk,
     false},
    // The same trace, with an entry the client has just confirmed: it is there, and moved.
    {"AWiredClientThatAnswersBehindAnUplinkRoams",
     {{kDesk}, {kDeskTraceAtTwo}},
     {"join", "roam"},
     &kDesk,
     true,
     "reachable"},
    // Confirmed, but longer ago than the main AP's bridge keeps a silent MAC: the answer dates
    // from before the client fell silent, well within the kernel's reachable time.
    {"AWiredClientConfirmedBeforeItFellSilentLeaves",
     {{kDesk}, {kDeskTraceAtTwo}},
     {"join", "leave"},
     &kDesk,
     false,
     "reachable",
     100},
};

class MeshReports : public LiveEvents, public ::testing::WithParamInterface<mesh_case>
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok());
        ASSERT_TRUE(add_br_lan(lan));
        // Entries with a link-layer address that nobody refreshes: they stay as they are (a
        // confirmed one, for far longer than the test).
        ASSERT_EQ(lan.exec("sysctl -qw net.ipv4.neigh.br-lan.base_reachable_time_ms=600000"), 0);
        if (GetParam().ageing_cs) {
            ASSERT_EQ(lan.ip("link set br-lan type bridge ageing_time " +
                             std::to_string(GetParam().ageing_cs)),
                      0);
        }
        for (const re_client *c : {&kPhone, &kDesk}) {
            std::string mac = c->mac;
            std::replace(mac.begin(), mac.end(), '-', ':');
            ASSERT_EQ(lan.ip("neigh replace " + c->ip + " lladdr " + mac + " nud " +
                             GetParam().nud + " dev br-lan"),
                      0);
        }
        LiveEvents::SetUp();
    }
    std::vector<std::string> daemon_prefix() const override { return lan.exec_prefix(); }
    bool online(const re_client &client)
    {
        run_result r =
            root.ubus({"call", "lanroster.clients", "show", "{\"mac\":\"" + client.mac + "\"}"});
        return r.exit_code == 0 && r.out.find("\"online\": true") != std::string::npos;
    }
    netns lan{kPrefix, "lan"};
};

TEST_P(MeshReports, EventsOnTheMainAp)
{
    const mesh_case &c = GetParam();
    for (const std::vector<re_client> &report : c.reports) {
        if (&report != &c.reports.front() && c.ageing_cs)
            std::this_thread::sleep_for(std::chrono::milliseconds(c.ageing_cs * 10 + 1000));
        set_clients(report);
        cycle();
    }
    ASSERT_TRUE(wait_until([&] { return actions().size() >= c.told.size(); }))
        << root.console() << events();
    // A departure is held for a moment for another node's word: nothing more comes after it.
    wait_until([&] { return actions().size() > c.told.size(); }, 3000);
    EXPECT_EQ(actions(), c.told) << events();
    EXPECT_EQ(online(*c.watched), c.online);
    // The next cycles, with the reports as they stand, tell nothing more.
    cycle();
    cycle();
    EXPECT_EQ(actions(), c.told) << events();
}

INSTANTIATE_TEST_SUITE_P(Cases, MeshReports, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<mesh_case> &param) {
                             return std::string(param.param.name);
                         });
} // namespace

namespace
{
// The desktop on the main AP's own port eth1, in a namespace of its own.
const re_client kDeskOnMain{"02:1e:00:00:00:31", "192.168.1.31", "desktop", "wired", "", "wired"};
// What an extender's bridge keeps of it once the cable is pulled: its MAC behind the uplink.
const re_client kDeskTraceAtOne{
    "02-1E-00-00-00-31", "UNKNOWN", "desktop", "wired", "RE-ONE", "wired", 1};

// A cable pulled from the main AP's own port: the main AP's neighbour entry of the client still
// holds its MAC, and an extender still sees the MAC behind its uplink, as both do for a while.
class PulledCable : public LiveEvents
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(lan.ok() && desk.ok());
        ASSERT_TRUE(add_br_lan(lan));
        ASSERT_TRUE(plug_cable(lan, "eth1", desk, kDeskOnMain.mac, kDeskOnMain.ip + "/24"));
        root.write("/etc/config/portcfg", "config profile 'profile'\n\toption name 'one-lan'\n"
                                          "config port 'lan1'\n\toption ifname 'eth1'\n"
                                          "\toption port_num '1'\n\toption role 'lan'\n");
        LiveEvents::SetUp();
    }
    std::vector<std::string> daemon_prefix() const override { return lan.exec_prefix(); }
    bool plug_in() { return desk.exec("ping -c1 -W2 192.168.1.1 >/dev/null") == 0; }
    bool told(const std::vector<std::string> &want)
    {
        return wait_until([&] { return actions().size() >= want.size(); }) && actions() == want;
    }
    netns lan{kCablePrefix, "lan"};
    netns desk{kCablePrefix, "desk"};
};

// Gone with its cable, the client is not brought back by what others still hold of it: a
// cycle in which no table shows it, then an extender's report of its MAC behind the uplink,
// with the main AP's neighbour entry still naming it.  Plugged in again, it joins at once.
TEST_F(PulledCable, NoJoinFromTheTracesItLeftBehind)
{
    ASSERT_TRUE(plug_in());
    ASSERT_TRUE(told({"join"})) << events() << root.console();
    ASSERT_EQ(desk.ip("link set eth0 down"), 0);
    ASSERT_TRUE(told({"join", "leave"})) << events();
    cycle();
    set_clients({kDeskTraceAtOne});
    cycle();
    cycle();
    EXPECT_EQ(actions(), (std::vector<std::string>{"join", "leave"}))
        << events() << lan.output("ip neigh show " + kDeskOnMain.ip);
    ASSERT_EQ(desk.ip("link set eth0 up"), 0);
    ASSERT_TRUE(plug_in());
    EXPECT_TRUE(told({"join", "leave", "join"})) << events();
}
} // namespace
