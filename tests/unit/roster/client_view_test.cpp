// Building the merged view from the node's tables: every field of a client and where it came
// from.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>

#include "base/text_copy.h"
#include "common/temp_root.h"
#include "hostlookup/host_cache.h"
#include "hostlookup/name_query.h"
#include "roster/client_view.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
// Builds one slot of the client table. The signal levels are 1, 2 and 3 for the three bands, so a
// test can tell from the level in the view which band was picked. "UNKNOWN" is how the table marks
// a missing address or name.
client_entry entry(const char *mac, const char *wire, const char *conn, int8_t network,
                   const char *node, const char *ip = "UNKNOWN", const char *name = "UNKNOWN")
{
    client_entry e{};
    e.in_use = 1;
    e.is_online = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, wire);
    copy_text_bounded(e.connection_type, conn);
    copy_text_bounded(e.device_id, node);
    copy_text_bounded(e.ip, ip);
    copy_text_bounded(e.hostname, name);
    e.network_type = network;
    e.signal_level_2g = 1;
    e.signal_level_5g = 2;
    e.signal_level_6g = 3;
    return e;
}

// The caller must give no more addresses than the entry has room for, as the index is not checked
// here.
neigh_ipv6_entry v6(const uint8_t mac[6], std::initializer_list<const char *> addrs)
{
    neigh_ipv6_entry e{};
    memcpy(e.mac, mac, 6);
    for (const char *a : addrs)
        inet_pton(AF_INET6, a, e.addr[e.count++]);
    return e;
}

class ClientView : public ::testing::Test
{
  protected:
    // The lists, interfaces and device id are globals shared by all tests in the process, so each
    // test starts by clearing or setting them. The vendor file is written before the vendor data
    // is reset, and TearDown resets it again so the next test does not see it.
    void SetUp() override
    {
        root.write(kOuiFilePath, "00-00-0C   (hex)\t\tCisco Systems, Inc\n"
                                 "AC-DE-48   (hex)\t\tPrivate\n");
        oui_vendor_reset();
        initProtocolList();
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(wireless_interfaces, 0, sizeof wireless_interfaces);
        copy_text_bounded(local_dev_id, "NODE-MAIN");
        // The main network's 5 GHz access point and the guest network's 2.4 GHz one.
        wireless_interfaces[kNetMain * kRadios + 1] = {1, "ath1"};
        wireless_interfaces[kNetGuest * kRadios + 0] = {1, "ath01"};
        history = std::make_unique<history_table>();
        history->count = 0;
        view = std::make_unique<roster_view>();
        before = std::make_unique<roster_view>();
        // A count of 0 stands for no earlier view, as for the first build after a start.
        before->count = 0;
    }
    void TearDown() override
    {
        // The loop ends only because removing the head moves mac_host_head on to the next entry.
        while (mac_host_head)
            removeMACHost(nullptr, mac_host_head);
        oui_vendor_reset();
    }
    // Feeds the same number in as wall time and as monotonic time, so the expected times are plain
    // values. The result is not copied into before: a test that wants this view to be the previous
    // one has to do that itself.
    void build(int64_t now, bool table_tells_online = true)
    {
        roster_view_inputs in{};
        in.table = cur_client_list;
        in.table_tells_online = table_tells_online;
        in.ipv6 = ipv6;
        in.ipv6_count = ipv6_count;
        in.previous = before.get();
        in.history = history.get();
        in.now = now;
        in.now_mono = now;
        roster_view_build(in, *view);
    }
    // The reference points into the view and is good until the next build. For an unknown MAC the
    // test is marked as failed and an empty client is returned, so the caller's checks go on
    // without a null pointer.
    const roster_client &at(const char *mac)
    {
        uint8_t b[6];
        EXPECT_TRUE(roster_mac_parse(mac, b)) << mac;
        const roster_client *c = roster_view_find(*view, b);
        static roster_client none{};
        EXPECT_NE(c, nullptr) << mac;
        return c ? *c : none;
    }
    temp_root root;
    std::unique_ptr<history_table> history;
    std::unique_ptr<roster_view> view, before;
    neigh_ipv6_entry ipv6[4]{};
    size_t ipv6_count = 0;
};

TEST_F(ClientView, EveryFieldOfEveryKindOfClient)
{
    const uint8_t tv[6] = {0x00, 0x00, 0x0C, 0x01, 0x02, 0x03};
    // The slots are used out of order, 7, 2, 5, 9 and 11, so the sorted result cannot come from
    // the order of the table.
    cur_client_list[7] =
        entry("00-00-0C-01-02-03", "wired", "wired", kNetMain, "NODE-MAIN", "192.168.1.20", "tv");
    myself_client_list[3] = cur_client_list[7];
    // The port stands at the same index, 3, as the client's copy in myself_client_list. The main
    // table has the client at 7, so the port has to be found by way of the MAC.
    copy_text_bounded(myself_wired_port[3], "eth2");
    // Given in lower case with colons; the view writes it in upper case with dashes.
    cur_client_list[2] = entry("ac:de:48:aa:bb:cc", "wireless", "band5", kNetMain, "NODE-MAIN");
    cur_client_list[5] = entry("06-11-22-33-44-55", "wireless", "band2_4", kNetGuest, "NODE-RE1",
                               "192.168.1.30", "pad");
    cur_client_list[9] = entry("00-00-0C-99-99-99", "wired", "wired", kNetIot, "NODE-RE2");
    cur_client_list[9].is_online = 0;
    cur_client_list[11] = entry("garbage", "wired", "wired", kNetMain, "NODE-MAIN");
    ipv6[0] = v6(tv, {"fd00::20", "fe80::200:cff:fe01:203"});
    ipv6_count = 1;
    const uint8_t pad[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The length does not count the terminator. The protocol decides the source that is reported:
    // protocol_linux becomes "mdns" and protocol_windows "netbios".
    addMACHost("pad", 3, pad, protocol_linux);
    const uint8_t acde[6] = {0xAC, 0xDE, 0x48, 0xAA, 0xBB, 0xCC};
    addMACHost("laptop", 6, acde, protocol_windows);

    build(1000);
    ASSERT_EQ(view->count, 4) << "the slot without a MAC is left out";
    EXPECT_STREQ(view->clients[0].mac, "00-00-0C-01-02-03") << "sorted by MAC";
    EXPECT_STREQ(view->clients[3].mac, "AC-DE-48-AA-BB-CC");

    const roster_client &w = at("00-00-0C-01-02-03");
    EXPECT_STREQ(w.ipv4, "192.168.1.20");
    ASSERT_EQ(w.ipv6_count, 2);
    char text[64];
    EXPECT_STREQ(inet_ntop(AF_INET6, w.ipv6[0], text, sizeof text), "fd00::20");
    EXPECT_STREQ(inet_ntop(AF_INET6, w.ipv6[1], text, sizeof text), "fe80::200:cff:fe01:203");
    EXPECT_STREQ(w.hostname, "tv");
    // This client has no entry in the name cache, so the table's own name counts and its source is
    // "dhcp".
    EXPECT_STREQ(w.hostname_source, "dhcp");
    EXPECT_STREQ(w.vendor, "Cisco Systems, Inc");
    EXPECT_EQ(w.random_mac, 0);
    EXPECT_STREQ(w.wire_type, "wired");
    EXPECT_STREQ(w.band, "");
    EXPECT_STREQ(w.network, "main");
    EXPECT_STREQ(w.node, "NODE-MAIN");
    EXPECT_STREQ(w.port, "eth2");
    EXPECT_EQ(w.online, 1);
    EXPECT_EQ(w.first_seen, 1000);
    EXPECT_EQ(w.last_seen, 1000);
    EXPECT_EQ(w.online_since, 1000);

    const roster_client &l = at("AC-DE-48-AA-BB-CC");
    EXPECT_STREQ(l.ipv4, "") << "UNKNOWN is no address";
    EXPECT_STREQ(l.hostname, "laptop");
    EXPECT_STREQ(l.hostname_source, "netbios");
    EXPECT_STREQ(l.vendor, "Private");
    EXPECT_STREQ(l.band, "5G");
    // Band 5 picks the 5 GHz level, 2, and with the main network also the interface "ath1" set up
    // by the fixture.
    EXPECT_EQ(l.signal_level, 2);
    EXPECT_STREQ(l.port, "ath1");

    const roster_client &p = at("06-11-22-33-44-55");
    EXPECT_STREQ(p.hostname, "pad");
    EXPECT_STREQ(p.hostname_source, "mdns") << "the cache holds the table's name";
    // The first byte, 0x06, has the bit 0x02 set, which marks a locally administered address. The
    // first bytes 0x00 and 0xAC do not have it.
    EXPECT_EQ(p.random_mac, 1);
    EXPECT_STREQ(p.vendor, "") << "a local address has no registered prefix";
    EXPECT_STREQ(p.network, "guest");
    EXPECT_STREQ(p.band, "2.4G");
    EXPECT_EQ(p.signal_level, 1);
    EXPECT_STREQ(p.node, "NODE-RE1");
    // The interface name comes from this node's own table even though the client is on NODE-RE1. A
    // wired port has no such fallback, as the next client shows.
    EXPECT_STREQ(p.port, "ath01");

    const roster_client &o = at("00-00-0C-99-99-99");
    EXPECT_EQ(o.online, 0);
    EXPECT_STREQ(o.network, "iot");
    EXPECT_STREQ(o.port, "") << "another node's wired port is not known here";
    EXPECT_EQ(o.first_seen, 0) << "never seen online";
    EXPECT_EQ(o.online_since, 0);
    EXPECT_EQ(history->count, 3) << "online clients only";
    EXPECT_EQ(history_dirty, 1);
}

TEST_F(ClientView, TimesCarryOverFromTheHistoryAndTheLastView)
{
    cur_client_list[0] = entry("00-00-0C-01-02-03", "wired", "wired", kNetMain, "NODE-MAIN",
                               "192.168.1.20", "UNKNOWN");
    // The history is keyed by the MAC as one 48-bit number, so 00-00-0C-01-02-03 becomes
    // 0x00000C010203. The stored time of 500 and the name must both turn up in a view built at
    // 1000.
    history_touch(*history, 0x00000C010203ULL, 500, 500, "old-name", "");
    build(1000);
    EXPECT_EQ(at("00-00-0C-01-02-03").first_seen, 500);
    EXPECT_STREQ(at("00-00-0C-01-02-03").hostname, "old-name");
    EXPECT_STREQ(at("00-00-0C-01-02-03").hostname_source, "cache");
    // Makes the view just built the previous one. The next build compares against it to decide
    // whether the client stayed online.
    memcpy(before.get(), view.get(), sizeof *view);
    build(1015);
    EXPECT_EQ(at("00-00-0C-01-02-03").online_since, 1000) << "still online";
    EXPECT_EQ(at("00-00-0C-01-02-03").last_seen, 1015);
    memcpy(before.get(), view.get(), sizeof *view);
    // With the client offline at 1030 its online_since falls to 0, while last_seen stays at 1015,
    // the last build that had it online.
    cur_client_list[0].is_online = 0;
    build(1030);
    EXPECT_EQ(at("00-00-0C-01-02-03").online_since, 0);
    EXPECT_EQ(at("00-00-0C-01-02-03").last_seen, 1015) << "when it was last online";
    memcpy(before.get(), view.get(), sizeof *view);
    // The slot still has is_online at 0, but with table_tells_online false that field is ignored
    // and being in the table is enough. The previous view had the client offline, so online_since
    // starts again at 1045.
    build(1045, false);
    EXPECT_EQ(at("00-00-0C-01-02-03").online, 1) << "an extender's own list is all online";
    EXPECT_EQ(at("00-00-0C-01-02-03").online_since, 1045);
}

TEST_F(ClientView, ATableMacGivenTwiceCountsOnce)
{
    cur_client_list[0] = entry("00-00-0C-01-02-03", "wired", "wired", kNetMain, "A");
    // The other spelling parses to the same six bytes, so the clients are compared by address and
    // not by text. The earlier slot wins, hence node "A".
    cur_client_list[1] = entry("00:00:0c:01:02:03", "wired", "wired", kNetMain, "B");
    build(1);
    ASSERT_EQ(view->count, 1);
    EXPECT_STREQ(view->clients[0].node, "A");
}

TEST(RosterMac, StrictSixPairs)
{
    // Either separator is accepted, but it must be the same throughout. Each pair needs two hex
    // digits, which rules out the leading blank, and nothing may follow the sixth pair.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"00:11:22:33:44:55", true},    {"aa-BB-cc-DD-ee-FF", true},
        {"00:11-22:33:44:55", false},   {"00:11:22:33:44", false},
        {"00:11:22:33:44:5g", false},   {"0011.2233.4455", false},
        {"001122334455", false},        {"", false},
        {std::string(200, 'a'), false}, {"00:11:22:33:44:55:66", false},
        {" 0:11:22:33:44:55", false},
    };
    for (const Case &c : cases) {
        uint8_t mac[6];
        EXPECT_EQ(roster_mac_parse(c.text.c_str(), mac), c.ok) << c.text;
    }
    // A null text is refused before the output is touched, so a null output does no harm here.
    EXPECT_FALSE(roster_mac_parse(nullptr, nullptr));
}
} // namespace
