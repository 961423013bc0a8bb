// LAN discovery against the netifd stand-in answering from a real bridge in a namespace.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "core/lan_info.h"
#include "netns.h"

using namespace lrtest;

namespace
{

// The top-level member names of an indented reply, in order.
std::vector<std::string> top_keys(const std::string &out)
{
    std::vector<std::string> keys;
    // Asks for exactly one tab after the newline. Nested members are indented by two or more, so
    // they do not match.
    std::regex key("\n\t\"([^\"]+)\": ");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), key); it != std::sregex_iterator();
         ++it)
        keys.push_back((*it)[1]);
    return keys;
}

// get_lan_info runs in the test process, not in a daemon, so the tests read its results straight
// from the global lanName, lanIP, lanMask and lanMAC.
class StandinLan : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        LR_NETNS_REQUIRE_ROOT();
        ASSERT_TRUE(ns.ok());
        ASSERT_EQ(ns.ip("link add br-lan type bridge"), 0);
        // A bridge without a set address takes one from its ports. Setting it keeps the MAC fixed
        // when eth1 joins.
        ASSERT_EQ(ns.ip("link set br-lan address 02:12:34:56:78:9a"), 0);
        ASSERT_EQ(ns.ip("link add eth1 type veth peer name peer1"), 0);
        ASSERT_EQ(ns.ip("link set eth1 master br-lan up"), 0);
        // eth1 has carrier only while its peer is up. The peer stays in this namespace, so the
        // device listing shows it too.
        ASSERT_EQ(ns.ip("link set peer1 up"), 0);
        ASSERT_EQ(ns.ip("link set br-lan up"), 0);
        broker = root.start_broker();
        // The globals outlive a test; clearing them keeps values found by an earlier test from
        // passing for new ones.
        memset(lanName, 0, sizeof lanName);
        memset(lanIP, 0, sizeof lanIP);
        lanMask = 0;
        memset(lanMAC, 0, sizeof lanMAC);
    }
    void start_standin(const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv = ns.exec_prefix();
        argv.push_back(bin("sim/netifd/netifd-standin"));
        argv.insert(argv.end(), args.begin(), args.end());
        standin = spawn(argv, root.env(), "", root.path("/standin.err"));
        ASSERT_TRUE(root.wait_for_object("network.device"));
    }
    netns ns{"netifd"};
    router_root root{temp_root::set_env};
    child broker, standin;
};

TEST_F(StandinLan, DiscoversTheBridge)
{
    struct Case {
        const char *addr;
        const char *want_ip;
        int want_mask;
    } cases[] = {{"192.168.1.1/24", "192.168.1.1", 24}, {"10.7.0.1/16", "10.7.0.1", 16}};
    // Started once, before the addresses change, so the second case passes only if the address is
    // read anew for each request.
    start_standin();
    for (const Case &c : cases) {
        // Without the flush the second case would find both addresses on the bridge.
        ns.ip("addr flush dev br-lan");
        ASSERT_EQ(ns.ip(std::string("addr add ") + c.addr + " dev br-lan"), 0);
        // The MAC is the same in both cases, so an old value would go unnoticed; the address and
        // mask differ and need no clearing.
        memset(lanMAC, 0, sizeof lanMAC);
        get_lan_info();
        EXPECT_STREQ(lanName, "br-lan");
        EXPECT_STREQ(lanIP, c.want_ip);
        EXPECT_EQ(lanMask, c.want_mask);
        const uint8_t mac[6] = {0x02, 0x12, 0x34, 0x56, 0x78, 0x9a};
        EXPECT_EQ(memcmp(lanMAC, mac, 6), 0);
    }
}

TEST_F(StandinLan, RepliesKeepTheServiceShape)
{
    ASSERT_EQ(ns.ip("addr add 192.168.1.1/24 dev br-lan"), 0);
    // nodad skips duplicate address detection, so the address is usable at once and not tentative
    // for a while.
    ASSERT_EQ(ns.ip("addr add fd12:3456::1/64 dev br-lan nodad"), 0);
    start_standin();
    run_result r = root.ubus({"call", "network.interface.lan", "status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Comparing vectors checks the order of the members as well as their names.
    EXPECT_EQ(top_keys(r.out),
              (std::vector<std::string>{
                  "up",           "pending",      "available",   "autostart",
                  "dynamic",      "uptime",       "l3_device",   "proto",
                  "device",       "metric",       "dns_metric",  "delegation",
                  "ipv4-address", "ipv6-address", "ipv6-prefix", "ipv6-prefix-assignment",
                  "route",        "dns-server",   "dns-search",  "neighbors",
                  "inactive",     "data"}));
    EXPECT_NE(r.out.find("\"ipv4-address\": [\n\t\t{\n\t\t\t\"address\": \"192.168.1.1\",\n"
                         "\t\t\t\"mask\": 24\n\t\t}\n\t]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"local-address\": {\n\t\t\t\t\"address\": \"fd12:3456::1\""),
              std::string::npos)
        << r.out;

    r = root.ubus({"call", "network.device", "status"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(top_keys(r.out), (std::vector<std::string>{"br-lan", "eth1", "lo", "peer1"}));
    // The text stops before the value of txqueuelen, which leaves that number open.
    EXPECT_NE(r.out.find("\"br-lan\": {\n\t\t\"external\": false,\n\t\t\"present\": true,\n"
                         "\t\t\"type\": \"bridge\",\n\t\t\"up\": true,\n\t\t\"carrier\": true,\n"
                         "\t\t\"bridge-members\": [\n\t\t\t\"eth1\"\n\t\t],\n\t\t\"mtu\": 1500,\n"
                         "\t\t\"macaddr\": \"02:12:34:56:78:9a\",\n\t\t\"txqueuelen\": "),
              std::string::npos)
        << r.out;

    r = root.ubus({"call", "network.device", "status", "{\"name\":\"eth1\"}"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A named request returns the device's members without the outer name, one tab less deep.
    // Offset 2 is right after the opening brace and newline.
    EXPECT_EQ(r.out.find("\t\"external\": false,\n\t\"present\": true,\n\t\"type\": \"Network "
                         "device\""),
              2u)
        << r.out;
}

TEST_F(StandinLan, BridgeDownHasNoAddress)
{
    ASSERT_EQ(ns.ip("addr add 192.168.1.1/24 dev br-lan"), 0);
    // The address stays configured on the downed bridge, so the empty lanIP below comes from the
    // link state.
    ASSERT_EQ(ns.ip("link set br-lan down"), 0);
    start_standin();
    testing::internal::CaptureStderr();
    get_lan_info();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(lanName, "br-lan");
    EXPECT_STREQ(lanIP, "");
    // SetUp left lanMask at 0, so the 24 was set during the call, even though the message says no
    // mask was found.
    EXPECT_EQ(lanMask, 24);
    EXPECT_NE(err.find("no mask in target_str\n"), std::string::npos) << err;
    EXPECT_EQ(lanMAC[5], 0x9a) << "the device itself is still there";
}

// br-lan from SetUp still exists, so only the argument makes br-home the LAN. The last MAC byte,
// aa against 9a, tells which bridge was read.
TEST_F(StandinLan, AnotherLanDevice)
{
    ASSERT_EQ(ns.ip("link add br-home type bridge"), 0);
    ASSERT_EQ(ns.ip("link set br-home address 02:00:00:00:00:aa up"), 0);
    ASSERT_EQ(ns.ip("addr add 10.8.0.1/20 dev br-home"), 0);
    start_standin({"br-home"});
    get_lan_info();
    EXPECT_STREQ(lanName, "br-home");
    EXPECT_STREQ(lanIP, "10.8.0.1");
    EXPECT_EQ(lanMask, 20);
    EXPECT_EQ(lanMAC[5], 0xaa);
}

} // namespace
