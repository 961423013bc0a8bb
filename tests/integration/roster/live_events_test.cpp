// The "lanroster.client" events of a running daemon between check cycles, and a MAC that a
// range extender sees only behind its uplink, as another program on the router sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "re_client_list.h"

using namespace lrtest;

namespace
{
const std::string kListFile = "/tmp/lanroster/re_client_list";
// Any line of a cycle's end: none at all shows that no cycle has begun telling.
constexpr const char *kCycleEnd = "[roster_cycle_end]";

class LiveEvents : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        root.write("/etc/config/sysmode", "config sysmode 'sysmode'\n\toption mode 'AP'\n");
        root.write("/etc/config/wireless", "config wifi-iface 'main1'\n"
                                           "\toption device 'wifi1'\n"
                                           "\toption mode 'ap'\n"
                                           "\toption type 'lan'\n"
                                           "\toption vapname 'ath1'\n");
        root.files().make_dirs("/proc/dhcp_hook");
        set_clients({});
        broker = root.start_broker();
        ASSERT_TRUE(broker.running());
        daemon = root.start_daemon({"-d"});
        ASSERT_TRUE(root.wait_for_object("lanroster.clients")) << root.console();
        listener = spawn({bin("tools/ubus/ubus"), "listen", "lanroster.client"}, root.env(),
                         root.path("/listen.out"), root.path("/listen.err"));
        ASSERT_TRUE(wait_until([&] {
            root.ubus({"send", "lanroster.client", "{\"action\":\"probe\"}"});
            return events().find("probe") != std::string::npos;
        }));
    }
    void TearDown() override { listener.stop(); }
    void set_clients(const std::vector<re_client> &clients)
    {
        root.write(kListFile + ".new", re_client_list_json(clients));
        std::rename(root.path(kListFile + ".new").c_str(), root.path(kListFile).c_str());
    }
    void cycle() { ASSERT_TRUE(root.run_cycle()) << root.console(); }
    std::string events() const { return read_file(root.path("/listen.out")); }
    // The actions told since the probes, in order.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        std::string text = events();
        const std::string key = "\"action\":\"";
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            size_t from = at + key.size();
            std::string action = text.substr(from, text.find('"', from) - from);
            if (action != "probe")
                out.push_back(action);
        }
        return out;
    }
    run_result access(const std::string &mac, const std::string &action)
    {
        return root.ubus(
            {"call", "lanroster", "access",
             "{\"mac\":\"" + mac + "\",\"ifname\":\"ath1\",\"action\":\"" + action + "\"}"});
    }
    router_root root;
    child broker, daemon, listener;
};

TEST_F(LiveEvents, AssociationsAreToldWithoutWaitingForACycle)
{
    const std::string mac = "06:11:22:33:44:55";
    access(mac, "associate");
    ASSERT_TRUE(wait_until([&] { return actions().size() >= 1; })) << events();
    EXPECT_EQ(count_of(root.console(), kCycleEnd), 0u) << "told before the first cycle";
    EXPECT_NE(events().find("\"action\":\"join\",\"client\":{\"mac\":\"06-11-22-33-44-55\""),
              std::string::npos)
        << events();
    for (const char *field : {"\"band\":\"5G\"", "\"port\":\"ath1\"", "\"online\":true"})
        EXPECT_NE(events().find(field), std::string::npos) << field << "\n" << events();
    run_result shown =
        root.ubus({"call", "lanroster.clients", "show", "{\"mac\":\"" + mac + "\"}"});
    EXPECT_EQ(shown.exit_code, 0) << "the view holds it at once";

    access(mac, "disassociate");
    ASSERT_TRUE(wait_until([&] { return actions().size() >= 2; })) << events();
    EXPECT_EQ(count_of(root.console(), kCycleEnd), 0u);
    EXPECT_EQ(actions(), (std::vector<std::string>{"join", "leave"})) << events();
    EXPECT_NE(events().find("\"online\":false"), std::string::npos) << events();
    // The cycle finds the station gone as well: nothing more to tell.
    cycle();
    cycle();
    EXPECT_EQ(actions(), (std::vector<std::string>{"join", "leave"})) << events();
}

// The bridge of an extender keeps a departed station's MAC behind its uplink for minutes; that
// trace is no client of the extender.
TEST_F(LiveEvents, AMacSeenOnlyBehindAnUplinkIsNoClient)
{
    const re_client phone{"06-11-22-33-44-66", "192.168.1.66", "phone", "band5", "RE-ONE"};
    // What the extender's bridge still holds: the MAC behind its uplink, wired, no address.
    const re_client trace{phone.mac, "UNKNOWN", "phone", "wired", "RE-ONE", "wired", 1};
    const re_client stranger{"06-11-22-33-44-77", "UNKNOWN", "", "wired", "RE-ONE", "wired", 1};
    set_clients({phone});
    cycle();
    ASSERT_TRUE(wait_until([&] { return actions().size() >= 1; })) << events();
    set_clients({trace, stranger});
    cycle();
    cycle();
    ASSERT_TRUE(wait_until([&] { return actions().size() >= 2; })) << events();
    EXPECT_EQ(actions(), (std::vector<std::string>{"join", "leave"})) << events();
    for (const std::string &mac : {phone.mac, stranger.mac}) {
        run_result r =
            root.ubus({"call", "lanroster.clients", "show", "{\"mac\":\"" + mac + "\"}"});
        EXPECT_EQ(r.exit_code, 252) << mac << "\n" << r.out;
    }
}
} // namespace
