// The merged view between check cycles: events gathered into one change per client, told in
// order, and reconciled with what the next cycles' tables show.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/text_copy.h"
#include "common/temp_root.h"
#include "core/mac_index.h"
#include "legacy/neigh_walk.h"
#include "loop/loop.h"
#include "roster/live_view.h"
#include "roster/presence.h"
#include "roster/view_events.h"
#include "sources/wired_clients.h"
#include "sources/wireless_ifaces.h"
#include "table_entry.h"

namespace
{
int64_t g_now_ms = 1000;
int64_t fake_clock()
{
    return g_now_ms;
}

struct told {
    std::string action, mac, node, port;
    bool online;
};

void record(roster_change change, const roster_client &c, void *ctx)
{
    static_cast<std::vector<told> *>(ctx)->push_back(
        {roster_change_name(change), c.mac, c.node, c.port, c.online != 0});
}

struct probe_call {
    int32_t ifindex;
    uint8_t ip[4];
    uint8_t mac[6];
};
std::vector<probe_call> g_probes;
void fake_probe(int32_t ifindex, const uint8_t ip[4], const uint8_t mac[6])
{
    probe_call p{ifindex, {}, {}};
    memcpy(p.ip, ip, 4);
    memcpy(p.mac, mac, 6);
    g_probes.push_back(p);
}

const char kPhone[] = "06-11-22-33-44-55";
const uint8_t kPhoneMac[6] = {0x06, 0x11, 0x22, 0x33, 0x44, 0x55};
const char kDesk[] = "00-11-22-33-44-66";
const uint8_t kDeskMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// A slot seen behind another mesh node's uplink.
client_entry behind(client_entry e)
{
    e.source_type = 1;
    return e;
}

neigh_record neigh(uint16_t state, const char *ip, const uint8_t *mac, uint32_t quiet_ticks = 0,
                   uint16_t msg_type = 28)
{
    neigh_record r{};
    r.family = 2;
    r.msg_type = msg_type;
    r.state = state;
    r.ifindex = 7;
    r.has_dst = true;
    r.dst_len = 4;
    inet_pton(AF_INET, ip, r.dst);
    if (mac) {
        r.has_lladdr = true;
        memcpy(r.lladdr, mac, 6);
    }
    r.has_cacheinfo = true;
    r.confirmed_ticks = quiet_ticks;
    return r;
}

neigh_record neigh6(uint16_t state, const char *ip, const uint8_t *mac, uint16_t msg_type = 28)
{
    neigh_record r = neigh(state, "0.0.0.0", mac, 0, msg_type);
    r.family = 10;
    r.dst_len = 16;
    inet_pton(AF_INET6, ip, r.dst);
    return r;
}

class LiveView : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(loop_init(), 0);
        loop_set_clock(fake_clock);
        presence_realtime = 1;
        presence_leave_after = kPresenceLeaveAfterDefault;
        live_reset();
        live_probe = fake_probe;
        g_probes.clear();
        roster_clients.count = 0;
        roster_history.count = 0;
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(wireless_interfaces, 0, sizeof wireless_interfaces);
        copy_text_bounded(local_dev_id, "NODE-MAIN");
        wireless_interfaces[kNetMain * kRadios + 0] = {1, "ath0"};
        wireless_interfaces[kNetMain * kRadios + 1] = {1, "ath1"};
        next = std::make_unique<roster_view>();
    }
    void TearDown() override
    {
        live_reset();
        live_probe = nullptr;
        loop_set_clock(nullptr);
        loop_done();
    }
    // Lets ms pass on the loop's clock and runs what fell due.
    void pass(int ms)
    {
        g_now_ms += ms;
        loop_run_once(0);
    }
    // What the pause's timer would tell, collected instead of sent.
    std::vector<told> flushed()
    {
        std::vector<told> out;
        live_flush(record, &out);
        return out;
    }
    // One check cycle's end over the given table: the build, the events' marks laid over it,
    // the changes against the view as it stood.
    std::vector<told> cycle(const std::vector<client_entry> &table,
                            const mac_index *answering = nullptr)
    {
        std::vector<told> out;
        live_flush(record, &out);
        memset(cur_client_list, 0, sizeof cur_client_list);
        int slot = 0;
        for (const client_entry &e : table)
            cur_client_list[slot++] = e;
        roster_view_inputs in{};
        in.table = cur_client_list;
        in.table_tells_online = true;
        in.previous = &roster_clients;
        in.now = 5000;
        in.answering = answering;
        in.held_offline = live_held_offline;
        roster_view_build(in, *next);
        live_cycle_reconcile(*next, answering);
        roster_diff(roster_clients, *next, record, &out);
        memcpy(&roster_clients, next.get(), sizeof roster_clients);
        return out;
    }
    std::unique_ptr<roster_view> next;
    temp_root root;
};

std::vector<std::string> actions(const std::vector<told> &events)
{
    std::vector<std::string> out;
    for (const told &t : events)
        out.push_back(t.action);
    return out;
}

using list = std::vector<std::string>;

TEST_F(LiveView, OneEventPerChangeAfterThePauseAndNoneForABlip)
{
    live_wireless_associate(kPhone, "ath1");
    live_wireless_associate(kDesk, "ath0");
    pass(kLiveCoalesceMs - 1);
    EXPECT_EQ(flushed().size(), 2u) << "gathered until the pause ends";

    // A station that comes and goes within the pause changed nothing.
    live_wireless_disassociate(kPhone, "ath1");
    live_wireless_associate(kPhone, "ath1");
    EXPECT_TRUE(flushed().empty());

    // A band change and the late goodbye of the old band: one roam.
    live_wireless_associate(kPhone, "ath0");
    live_wireless_disassociate(kPhone, "ath1");
    std::vector<told> roam = flushed();
    ASSERT_EQ(actions(roam), list{"roam"});
    EXPECT_EQ(roam[0].port, "ath0");

    // Changes of several clients go out in the order they happened.
    live_wireless_disassociate(kDesk, "ath0");
    live_wireless_disassociate(kPhone, "ath0");
    std::vector<told> leaves = flushed();
    ASSERT_EQ(actions(leaves), (list{"leave", "leave"}));
    EXPECT_EQ(leaves[0].mac, kDesk);
    EXPECT_EQ(leaves[1].mac, kPhone);
    EXPECT_FALSE(leaves[1].online);
}

TEST_F(LiveView, APauseFullOfClientsTellsEachOfThemWhole)
{
    // As many stations as one pause gathers (64), and fewer: each told once, in order, with its
    // own record.
    for (int n : {64, 1, 63}) {
        SCOPED_TRACE(n);
        std::vector<std::string> macs;
        for (int i = 0; i < n; ++i) {
            char mac[24];
            snprintf(mac, sizeof mac, "02-00-00-00-%02X-%02X", n & 0xff, i & 0xff);
            macs.push_back(mac);
            live_wireless_associate(mac, i % 2 ? "ath1" : "ath0");
        }
        std::vector<told> joins = flushed();
        ASSERT_EQ(joins.size(), static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(joins[i].action, "join") << i;
            EXPECT_EQ(joins[i].mac, macs[i]) << i;
            EXPECT_EQ(joins[i].port, i % 2 ? "ath1" : "ath0") << i;
            EXPECT_EQ(joins[i].node, "NODE-MAIN") << i;
            EXPECT_TRUE(joins[i].online) << i;
        }
        EXPECT_TRUE(flushed().empty()) << "nothing is told twice";
        for (const std::string &mac : macs)
            live_wireless_disassociate(mac.c_str(), "ath0");
        flushed();
    }
}

TEST_F(LiveView, ThePauseTimerTellsAndNothingRunsWhenQuiet)
{
    live_wireless_associate(kPhone, "ath1");
    pass(kLiveCoalesceMs);
    EXPECT_TRUE(flushed().empty()) << "the timer told it already";
    // Quiet: no timer of the live view stays armed.
    EXPECT_EQ(loop_run_once(0), 0);
}

TEST_F(LiveView, TheCyclesReconcileWhatEventsTold)
{
    const client_entry phone = entry(kPhone, "wireless", "band5", 0, "NODE-MAIN", "192.168.1.20");
    // Joined by its association; the tables catch up a cycle later: nothing more to tell.
    live_wireless_associate(kPhone, "ath1");
    EXPECT_EQ(actions(flushed()), list{"join"});
    EXPECT_TRUE(cycle({}).empty()) << "held for the tables";
    EXPECT_EQ(actions(cycle({phone})), list{"update"}) << "the address the cycle learned";
    EXPECT_EQ(live_mark_count(), 0u);

    // Gone by its disassociation while the tables still hold it: told once, at once.
    live_wireless_disassociate(kPhone, "ath1");
    EXPECT_EQ(actions(flushed()), list{"leave"});
    EXPECT_TRUE(cycle({phone}).empty());
    EXPECT_TRUE(cycle({phone}).empty());
    EXPECT_TRUE(cycle({}).empty());
    EXPECT_EQ(live_mark_count(), 0u);

    // An arrival the tables never show ends with the cycles' word.
    live_wireless_associate(kPhone, "ath1");
    EXPECT_EQ(actions(flushed()), list{"join"});
    for (int i = 0; i < kLiveMarkCycles; ++i)
        EXPECT_TRUE(cycle({}).empty()) << i;
    EXPECT_EQ(actions(cycle({})), list{"leave"});
}

TEST_F(LiveView, ALeaverSeenDirectlyElsewhereIsTheTablesToTell)
{
    const client_entry here = entry(kPhone, "wireless", "band5", 0, "NODE-MAIN", "192.168.1.20");
    const client_entry there = entry(kPhone, "wireless", "band5", 0, "NODE-RE1", "192.168.1.20");
    const client_entry trace = behind(entry(kPhone, "wired", "wired", 0, "NODE-RE1"));
    cycle({here});
    live_wireless_disassociate(kPhone, "ath1");
    EXPECT_EQ(actions(flushed()), list{"leave"});
    // The extender's bridge still holds it behind its uplink, and the neighbour entry answers
    // yet: still gone.
    mac_index answering;
    answering.add(kPhoneMac, &answering);
    answering.seal();
    EXPECT_TRUE(cycle({trace}, &answering).empty());
    // Associated at the extender: the tables tell it.
    std::vector<told> back = cycle({there}, &answering);
    ASSERT_EQ(actions(back), list{"join"});
    EXPECT_EQ(back[0].node, "NODE-RE1");
}

// A pulled cable holds until the client is seen again: not undone by an extender's trace of its
// MAC while this node's neighbour entry still names it, not even after a cycle with no trace.
TEST_F(LiveView, APulledCableHoldsUntilTheClientIsSeenAgain)
{
    const client_entry trace = behind(entry(kDesk, "wired", "wired", 0, "NODE-RE1"));
    const client_entry back = entry(kDesk, "wired", "wired", 0, "NODE-MAIN", "192.168.1.30");
    mac_index answering, failed;
    answering.add(kDeskMac, &answering);
    answering.seal();
    failed.seal();
    struct step {
        const char *what;
        std::vector<client_entry> table;
        const mac_index *neigh;
        list told;
    };
    const step runs[][3] = {
        {{"no table shows it", {}, &answering, {}},
         {"a trace at an extender", {trace}, &answering, {}},
         {"plugged in again, learning missed", {back}, &answering, {"join"}}},
        // Its neighbour entry failed: no trace can bring it back, and the mark is done.
        {{"its entry failed", {}, &failed, {}},
         {"a trace at an extender", {trace}, &failed, {}},
         {"a trace, the entry again", {trace}, &answering, {"join"}}},
    };
    for (const auto &run : runs) {
        live_fdb_learned(kDeskMac, "eth1");
        ASSERT_EQ(actions(flushed()), list{"join"});
        live_carrier_lost("eth1");
        ASSERT_EQ(actions(flushed()), list{"leave"});
        for (const step &st : run) {
            EXPECT_EQ(actions(cycle(st.table, st.neigh)), st.told) << st.what;
        }
        live_reset();
        roster_clients.count = 0;
    }
}

TEST_F(LiveView, AWiredClientThatStopsAnsweringLeavesAfterTheGrace)
{
    presence_leave_after = 60;
    const client_entry desk = entry(kDesk, "wired", "wired", 0, "NODE-MAIN", "192.168.1.30");
    cycle({desk});
    // Stale: it is probed.
    live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
    ASSERT_EQ(g_probes.size(), 1u);
    EXPECT_EQ(g_probes[0].ifindex, 7);
    EXPECT_EQ(memcmp(g_probes[0].mac, kDeskMac, 6), 0);
    // The kernel's own probes failed 40 s after it last answered: it leaves 20 s later.
    live_neigh_event(neigh(0x20, "192.168.1.30", nullptr, 4000));
    pass(19000);
    EXPECT_TRUE(flushed().empty());
    pass(1000);
    pass(kLiveCoalesceMs);
    EXPECT_EQ(live_watch_count(), 0u);
    ASSERT_EQ(roster_clients.count, 1);
    EXPECT_FALSE(roster_clients.clients[0].online);
    // The tables keep it (the bridge and the lease remember it): nothing more.
    EXPECT_TRUE(cycle({desk}).empty());
    // It answers again: back.
    live_neigh_event(neigh(0x02, "192.168.1.30", kDeskMac));
    EXPECT_EQ(actions(flushed()), list{"join"});
    EXPECT_TRUE(cycle({desk}).empty());
}

TEST_F(LiveView, UnansweredProbesMakeItLeaveOnceTheGraceHasRunOut)
{
    struct Case {
        int32_t leave_after;
        uint32_t quiet_ticks; // since its last answer when the entry went stale
        int leaves_after_ms;  // from the stale entry
    } cases[] = {
        {60, 1000, 50000}, // confirmed 10 s before: 60 s from then
        {0, 0, 3000},      // no grace: once the three probes are unanswered
        {60, 9000, 3000},  // quiet for longer than the grace already
    };
    const client_entry desk = entry(kDesk, "wired", "wired", 0, "NODE-MAIN", "192.168.1.30");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.leave_after);
        presence_leave_after = c.leave_after;
        live_reset();
        roster_clients.count = 0;
        cycle({desk});
        g_probes.clear();
        live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac, c.quiet_ticks));
        live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac, c.quiet_ticks));
        EXPECT_EQ(g_probes.size(), 1u) << "one probe run per stale entry";
        for (int t = 0; t < 2; ++t)
            pass(1000);
        EXPECT_EQ(g_probes.size(), 3u);
        for (const probe_call &p : g_probes)
            EXPECT_EQ(memcmp(p.mac, kDeskMac, 6), 0);
        pass(c.leaves_after_ms - 2001);
        EXPECT_TRUE(roster_clients.clients[0].online);
        pass(1);
        EXPECT_FALSE(roster_clients.clients[0].online);
        EXPECT_EQ(actions(flushed()), list{"leave"});
        EXPECT_EQ(g_probes.size(), 3u);
        EXPECT_EQ(live_watch_count(), 0u);
    }
}

// Its entry heard of again (the bridge may still hold its MAC where it was, so no learning tells
// of it), a client that left by its silence is asked at once and then at doubling gaps; its
// answer brings it back, and unanswered nothing is left running.  One that left otherwise is
// left to the bridge and the radio.
TEST_F(LiveView, AClientThatLeftByItsSilenceIsAskedAgainAtItsNextWord)
{
    presence_leave_after = 0;
    const client_entry desk = entry(kDesk, "wired", "wired", 0, "NODE-MAIN", "192.168.1.30");
    cycle({desk});
    live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
    for (int t = 0; t < 3; ++t)
        pass(1000);
    ASSERT_EQ(actions(flushed()), list{"leave"});
    EXPECT_TRUE(cycle({desk}).empty()) << "the tables still hold it";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        g_probes.clear();
        live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
        EXPECT_EQ(g_probes.size(), 1u);
        live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
        EXPECT_EQ(g_probes.size(), 1u) << "one run at a time";
        for (int gap : {200, 400, 800, 1600}) {
            pass(gap - 1);
            size_t sent = g_probes.size();
            pass(1);
            EXPECT_EQ(g_probes.size(), sent + 1) << gap;
        }
        pass(3200);
        EXPECT_EQ(g_probes.size(), 5u);
        EXPECT_EQ(live_watch_count(), 0u);
        EXPECT_TRUE(flushed().empty());
        EXPECT_FALSE(roster_clients.clients[0].online);
    }
    // Asked once more, it answers.
    live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
    live_neigh_event(neigh(0x02, "192.168.1.30", kDeskMac));
    EXPECT_EQ(actions(flushed()), list{"join"});
    pass(10000);
    EXPECT_EQ(live_watch_count(), 1u) << "watched as any online client";
    EXPECT_TRUE(roster_clients.clients[0].online);
    // Its cable pulled instead: its stale entry is no word from it.
    live_fdb_learned(kDeskMac, "eth1");
    flushed();
    live_carrier_lost("eth1");
    ASSERT_EQ(actions(flushed()), list{"leave"});
    g_probes.clear();
    live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
    EXPECT_TRUE(g_probes.empty());
}

TEST_F(LiveView, AnAnswerWithinTheGraceKeepsTheClient)
{
    const client_entry desk = entry(kDesk, "wired", "wired", 0, "NODE-MAIN", "192.168.1.30");
    cycle({desk});
    live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
    live_neigh_event(neigh(0x20, "192.168.1.30", nullptr, 100));
    pass(1000);
    live_neigh_event(neigh(0x02, "192.168.1.30", kDeskMac));
    pass(presence_leave_after * 1000);
    EXPECT_TRUE(flushed().empty());
    EXPECT_TRUE(roster_clients.clients[0].online);
    // A wireless client is its radio's to judge: never probed.
    const client_entry phone = entry(kPhone, "wireless", "band5", 0, "NODE-MAIN", "192.168.1.20");
    cycle({desk, phone});
    g_probes.clear();
    live_neigh_event(neigh(0x04, "192.168.1.20", kPhoneMac));
    EXPECT_TRUE(g_probes.empty());
}

TEST_F(LiveView, CablesAndBridgeLearning)
{
    live_fdb_learned(kDeskMac, "eth1");
    std::vector<told> join = flushed();
    ASSERT_EQ(actions(join), list{"join"});
    EXPECT_EQ(join[0].port, "eth1");
    live_fdb_learned(kDeskMac, "eth1");
    EXPECT_TRUE(flushed().empty()) << "learned again where it was";
    live_fdb_learned(kDeskMac, "eth2");
    EXPECT_EQ(actions(flushed()), list{"roam"});
    live_carrier_lost("eth1");
    EXPECT_TRUE(flushed().empty()) << "another port's cable";
    live_carrier_lost("eth2");
    EXPECT_EQ(actions(flushed()), list{"leave"});
}

TEST_F(LiveView, CycleOnlyViewIgnoresEvents)
{
    presence_realtime = 0;
    live_wireless_associate(kPhone, "ath1");
    live_fdb_learned(kDeskMac, "eth1");
    live_neigh_event(neigh(0x04, "192.168.1.30", kDeskMac));
    EXPECT_TRUE(flushed().empty());
    EXPECT_EQ(roster_clients.count, 0);
    EXPECT_TRUE(g_probes.empty());
}
} // namespace

namespace
{
TEST(PresenceSettings, DefaultsWithoutSettingsAndForUnusableOnes)
{
    temp_root root;
    struct Case {
        std::string config;
        int32_t realtime, leave_after;
    } cases[] = {
        {"", 1, 60},
        {"config history 'history'\n", 1, 60},
        {"config presence 'presence'\n", 1, 60},
        {"config presence 'presence'\n\toption realtime '0'\n\toption leave_after '5'\n", 0, 5},
        {"config presence 'presence'\n\toption realtime '1'\n\toption leave_after '0'\n", 1, 0},
        {"config presence 'presence'\n\toption realtime 'yes'\n\toption leave_after '-1'\n", 1, 60},
        {"config presence 'presence'\n\toption realtime '2'\n\toption leave_after '99999999'\n", 1,
         60},
        {"config presence 'presence'\n\toption leave_after '30s'\n", 1, 60},
    };
    for (const Case &c : cases) {
        if (c.config.empty())
            unlink(root.path("/etc/config/lanroster").c_str());
        else
            root.write("/etc/config/lanroster", c.config);
        presence_realtime = 7;
        presence_leave_after = 7;
        presence_settings_load();
        EXPECT_EQ(presence_realtime, c.realtime) << c.config;
        EXPECT_EQ(presence_leave_after, c.leave_after) << c.config;
    }
}
} // namespace

// A client's IPv6 addresses as the neighbour table's notifications tell them, one update per
// change: the cycle reads the same table and finds nothing more to tell.
TEST_F(LiveView, Ipv6AddressesFollowTheNeighbourTable)
{
    const client_entry desk = entry(kDesk, "wired", "wired", 0, "NODE-MAIN", "192.168.1.30");
    cycle({desk});
    auto addresses = [] {
        std::vector<std::string> out;
        const roster_client *c = roster_view_find(roster_clients, kDeskMac);
        for (int k = 0; c && k < c->ipv6_count; ++k) {
            char text[INET6_ADDRSTRLEN];
            out.push_back(inet_ntop(AF_INET6, c->ipv6[k], text, sizeof text));
        }
        return out;
    };
    struct step {
        const char *what;
        std::vector<neigh_record> notified;
        list told;
        list addresses;
    } steps[] = {
        {"an entry with its MAC", {neigh6(0x04, "fd4c::30", kDeskMac)}, {"update"}, {"fd4c::30"}},
        {"the same entry confirmed", {neigh6(0x02, "fd4c::30", kDeskMac)}, {}, {"fd4c::30"}},
        {"a link-local one beside it",
         {neigh6(0x02, "fe80::30", kDeskMac)},
         {"update"},
         {"fd4c::30", "fe80::30"}},
        {"an address given up for another within the pause",
         {neigh6(0x02, "fd4c::30", kDeskMac, 29), neigh6(0x02, "fd4c::77", kDeskMac)},
         {"update"},
         {"fd4c::77", "fe80::30"}},
        {"an entry that failed", {neigh6(0x20, "fe80::30", nullptr)}, {"update"}, {"fd4c::77"}},
        {"the address taken by another MAC", {neigh6(0x04, "fd4c::77", kPhoneMac)}, {"update"}, {}},
        {"an entry of a MAC the view does not hold", {neigh6(0x04, "fd4c::99", kPhoneMac)}, {}, {}},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        for (const neigh_record &r : s.notified)
            live_neigh_event(r);
        EXPECT_EQ(actions(flushed()), s.told);
        EXPECT_EQ(addresses(), s.addresses);
    }
    presence_realtime = 0;
    live_neigh_event(neigh6(0x04, "fd4c::30", kDeskMac));
    EXPECT_TRUE(flushed().empty()) << "the cycle-only view";
}
