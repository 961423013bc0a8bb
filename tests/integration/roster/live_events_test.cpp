// The "lanroster.client" events of a running daemon between check cycles, and a MAC that a
// range extender sees only behind its uplink, as another program on the router sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live_events.h"

using namespace lrtest;

namespace
{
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
