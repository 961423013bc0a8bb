// Neighbour liveness of the main AP: the neighbour client list, the pass over cur_client_list
// with its legacy passes, the device file and the range extenders' vanished clients.  Neighbour
// dumps are hand-made bytes played through the scripted kernel; the legacy pass reads real
// files of a temporary root, with brctl replaced by a script.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "check/liveness.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "core/lan_info.h"
#include "core/work_mode.h"
#include "hostlookup/host_cache.h"
#include "legacy/client_list.h"
#include "legacy/neigh_walk.h"
#include "mesh/mesh_dev.h"
#include "sources/wireless_ifaces.h"
#include "log_capture.h"
#include "neigh_bytes.h"
#include "path_scripts.h"
#include "scripted_kernel.h"
#include "table_alloc_failure.h"

namespace
{
// The Linux numbers of AF_INET and AF_INET6, followed by three of the kernel's neighbour state
// bits, as they stand in the messages of a dump.
constexpr uint8_t kInet = 2;
constexpr uint8_t kInet6 = 10;
constexpr uint16_t kReachable = 0x02;
constexpr uint16_t kStale = 0x04;
constexpr uint16_t kNoarp = 0x40;

// One neighbour entry of a hand-made dump; MACs are 00:11:22:33:44:<host>.
struct neigh {
    const char *ip; // nullptr: no NDA_DST
    uint8_t host;
    // Has an effect only together with an ip: dump_of gives an entry without a destination its
    // link-layer address in any case.
    bool lladdr = true;
    uint16_t state = kReachable;
    uint8_t family = kInet;
};

// Attribute type 2 is NDA_LLADDR. Only the last byte varies, so the tests can name a client by
// that byte alone.
nl_attr lladdr_of(uint8_t host)
{
    return {2, {0x00, 0x11, 0x22, 0x33, 0x44, host}};
}

// Attribute type 1 is NDA_DST. For IPv6 the text is not parsed: whatever the entry says, the
// address in the message is fe80::1.
nl_attr dst_of(const char *ip, uint8_t family)
{
    if (family == kInet6)
        return {1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    unsigned a = 0, b = 0, c = 0, d = 0;
    sscanf(ip, "%u.%u.%u.%u", &a, &b, &c, &d);
    return nl_bytes::dst(static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
                         static_cast<uint8_t>(d));
}

// The whole dump as one datagram ending with the end-of-dump message.
std::vector<uint8_t> dump_of(const std::vector<neigh> &entries)
{
    nl_bytes m;
    // The attributes differ by entry so that the walk meets messages with both, with only a
    // destination and with only a link-layer address.
    for (const neigh &n : entries) {
        if (n.ip && n.lladdr)
            m.neigh(n.family, n.state, {dst_of(n.ip, n.family), lladdr_of(n.host)});
        else if (n.ip)
            m.neigh(n.family, n.state, {dst_of(n.ip, n.family)});
        else
            m.neigh(n.family, n.state, {lladdr_of(n.host)});
    }
    m.bare(3 /* NLMSG_DONE */, 20);
    return m.b;
}

// The client table's form of the MAC that lladdr_of puts in a dump: dashes and upper-case hex, 17
// characters and the terminator.
std::string mac_of(uint8_t host)
{
    char text[18];
    snprintf(text, sizeof text, "00-11-22-33-44-%02X", host);
    return text;
}

// Used on captured logs, where the number of times a line appears tells how often a step ran.
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// "ip/host" pairs of the neighbour client list, in order.
std::vector<std::string> listed()
{
    // The last MAC byte is enough because the helpers here vary no other. With a count of 0 the
    // list pointer is not touched, so this also works when it is null.
    std::vector<std::string> out;
    for (int i = 0; i < neigh_client_num; ++i) {
        char text[40];
        snprintf(text, sizeof text, "%s/%02x", neigh_client_list[i].ip,
                 neigh_client_list[i].mac[5]);
        out.push_back(text);
    }
    return out;
}

// Wipes the whole slot first, so fields a test does not set are 0. Address and name start as
// "UNKNOWN", which shows afterwards whether a pass filled them in. The slot is the caller's
// choice, so a test can leave gaps in the table.
client_entry *put_client(client_entry *table, int slot, uint8_t host)
{
    client_entry &e = table[slot];
    memset(&e, 0, sizeof e);
    e.in_use = 1;
    copy_text_bounded(e.mac, mac_of(host).c_str());
    copy_text_bounded(e.ip, "UNKNOWN");
    copy_text_bounded(e.hostname, "UNKNOWN");
    copy_text_bounded(e.wire_type, "wireless");
    return &e;
}

// Logged once by each legacy pass; counting it in the captured output gives the number of passes.
const char kPass[] = "lanroster: INFO: fill_client_by_neigh\n";

class Liveness : public ::testing::Test
{
  protected:
    // The lease file names hosts .20, .21 and .22 only, so a hostname of "laptop", "phone" or "tv"
    // in the client table must come from there. The brctl script lists no MAC addresses, and the
    // two helper scripts do nothing but succeed.
    void SetUp() override
    {
        root.write("/tmp/udhcpd_br-lan.leases",
                   "1700000000 00:11:22:33:44:20 192.168.1.20 laptop *\n"
                   "1700000000 00:11:22:33:44:21 192.168.1.21 phone *\n"
                   "1700000000 00:11:22:33:44:22 192.168.1.22 tv *\n");
        root.write("/tmp/stalist", "");
        root.write("/tmp/lanroster_clients", "");
        root.write("/usr/sbin/updateassoclist.sh", "exit 0\n", 0755);
        root.write("/usr/sbin/updateneigh.sh", "exit 0\n", 0755);
        scripts.add("brctl",
                    "case \"$1\" in showstp) echo br-lan ;;"
                    " showmacs) printf 'port no\\tmac addr\\t\\tis local?\\tageing timer\\n' ;;"
                    " *) exit 1 ;; esac\n");
        copy_text_bounded(lanIP, "192.168.1.1");
        lanMask = 24;
        reset_state();
    }
    void TearDown() override
    {
        reset_state();
        lanIP[0] = '\0';
        lanMask = 0;
    }
    // The code under test keeps its state in globals that outlive a test. A legacy_refresh_pending
    // left at 1, for instance, would add a pass to the next cycle and upset the counts. One test
    // also calls this between its cases.
    static void reset_state()
    {
        memset(cur_client_list, 0, sizeof cur_client_list);
        memset(last_client_list, 0, sizeof last_client_list);
        client_list_reset();
        clear_neigh_client_list();
        free_mesh_lists();
        while (mac_host_head)
            removeMACHost(nullptr, mac_host_head);
        legacy_refresh_pending = 0;
        ip_changed = 0;
        client_table_dirty = 0;
        ap_mode_flag = 0;
        local_dev_id[0] = '\0';
        max_disconnect_counter_int = 16;
    }

    // Must be declared before scripts, which is built from it and has to be destroyed before it.
    temp_root root;
    path_scripts scripts{root};
    scripted_kernel::dumps kernel;
};

TEST_F(Liveness, NeighbourClientListHoldsOnlyLanClients)
{
    // The entry refused below carries .61, not .60: a MAC that differs from a mesh node's only
    // this slightly is taken as that node's and kept off the list.
    add_backhaul_client("00:11:22:33:44:60"); // a mesh node's station; .61 is a near match
    const neigh kept{"192.168.1.20", 0x20};
    struct Case {
        const char *name;
        neigh entry;
        bool enters;
    } cases[] = {
        {"reachable LAN neighbour", {"192.168.1.21", 0x21}, true},
        {"stale LAN neighbour", {"192.168.1.21", 0x21, true, kStale}, true},
        {"NUD_NOARP entry", {"192.168.1.21", 0x21, true, kNoarp}, false},
        {"outside the LAN subnet", {"10.0.0.5", 0x21}, false},
        {"no link-layer address", {"192.168.1.21", 0x21, false}, false},
        {"no destination", {nullptr, 0x21}, false},
        {"mesh node's MAC", {"192.168.1.26", 0x61}, false},
        {"IPv6 neighbour", {"fe80::1", 0x21, true, kReachable, kInet6}, false},
    };
    // No reset between cases: each successful call replaces the list, so only the entries of its
    // own dump may be left. The good neighbour comes first in each dump and shows that the list
    // was really built.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kernel.add(dump_of({kept, c.entry}));
        log_capture log;
        get_neigh_table_period();
        log.finish();
        std::vector<std::string> want = {"192.168.1.20/20"};
        if (c.enters)
            want.push_back("192.168.1.21/21");
        EXPECT_EQ(listed(), want);
        EXPECT_EQ(log.err, "");
        // One log line for each neighbour taken, so a refused one must not be logged as if it had
        // entered.
        EXPECT_EQ(count(log.out, "[fill_neigh_client_list] fill_neigh_client_list:IP "),
                  want.size());
        EXPECT_NE(log.out.find("[fill_neigh_client_list] finish to parse netlink msg\n"),
                  std::string::npos);
    }
}

TEST_F(Liveness, EveryNeighbourIsKeptInOrderHoweverLongTheList)
{
    // Lengths on both sides of where the list makes more room, each list built after a longer
    // or a shorter one.
    for (int n : {1, 16, 17, 100, 33, 32, 64, 65, 2}) {
        SCOPED_TRACE(n);
        std::vector<neigh> entries;
        std::vector<std::string> want;
        std::vector<std::string> ips;
        // The entries point into these strings. Without the room set aside, growing the vector
        // would move the strings and leave the earlier pointers dangling.
        ips.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            ips.push_back("192.168.1." + std::to_string(20 + i));
            entries.push_back({ips.back().c_str(), static_cast<uint8_t>(0x20 + i)});
            char pair[40];
            snprintf(pair, sizeof pair, "%s/%02x", ips.back().c_str(), 0x20 + i);
            want.push_back(pair);
        }
        kernel.add(dump_of(entries));
        log_capture log;
        get_neigh_table_period();
        log.finish();
        EXPECT_EQ(listed(), want);
        EXPECT_EQ(log.err, "");
    }
}

TEST_F(Liveness, FailedRebuildKeepsTheLastGoodList)
{
    kernel.add(dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}}));
    log_capture first;
    get_neigh_table_period();
    first.finish();
    ASSERT_EQ(listed(), (std::vector<std::string>{"192.168.1.20/20", "192.168.1.21/21"}));
    // The list was empty, and clearing an empty list logs no free line; this is the base for the
    // count of one further down.
    EXPECT_EQ(count(first.out, "[clear_neigh_client_list] free:"), 0u) << "nothing to free yet";

    kernel.add_failure();
    log_capture failed;
    get_neigh_table_period();
    failed.finish();
    // A failed dump says nothing about who is there, so the old list must not be cleared before
    // the new dump has arrived.
    EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.20/20", "192.168.1.21/21"}));
    EXPECT_NE(failed.err.find("lanroster: ERR: get neigh failed.\n"), std::string::npos);
    EXPECT_EQ(failed.out.find("fill neigh client list periodically"), std::string::npos);

    kernel.add(dump_of({{"192.168.1.22", 0x22}}));
    log_capture next;
    get_neigh_table_period();
    next.finish();
    EXPECT_EQ(listed(), (std::vector<std::string>{"192.168.1.22/22"}));
    // The replaced list held two clients but is freed with one log line.
    EXPECT_EQ(count(next.out, "[clear_neigh_client_list] free:"), 1u);
}

TEST_F(Liveness, EmptyLanAddressIsReloadedBeforeTheWalk)
{
    lanIP[0] = '\0';
    root.write("/tmp/runtime_ip_info_lan", "{\"lan_ip\":\"10.1.2.1\"}");
    kernel.add(dump_of({{"10.1.2.7", 0x27}, {"192.168.1.20", 0x20}}));
    log_capture log;
    get_neigh_table_period();
    log.finish();
    // The reload is logged at error level although it succeeded, so the error log is not empty
    // here.
    EXPECT_EQ(log.err, "lanroster: ERR: Update IPs,lanIP=10.1.2.1\n");
    EXPECT_EQ(listed(), (std::vector<std::string>{"10.1.2.7/27"}));
}

TEST_F(Liveness, OutOfMemoryEmptiesTheListAndStopsTheWalk)
{
    kernel.add(dump_of({{"192.168.1.20", 0x20}}));
    {
        // The inner scope ends this capture before the next one starts.
        log_capture quiet;
        get_neigh_table_period();
    }
    ASSERT_EQ(neigh_client_num, 1);
    kernel.add(dump_of({{"192.168.1.21", 0x21}, {"192.168.1.22", 0x22}}));
    log_capture log;
    {
        // Allocations fail only while this object lives; the checks after the block run with
        // memory available again.
        table_alloc_failure no_memory;
        get_neigh_table_period();
    }
    log.finish();
    // Unlike after a failed dump, the last good list does not survive: both the count and the
    // pointer are reset, so no reader can follow a stale one.
    EXPECT_EQ(neigh_client_num, 0);
    EXPECT_EQ(neigh_client_list, nullptr);
    // The dump holds two neighbours but there is one error line, because the walk ends at the
    // first entry that finds no memory.
    EXPECT_EQ(log.err, "lanroster: ERR: lanroster: out of memory\n");
    EXPECT_EQ(log.out.find("finish to parse netlink msg"), std::string::npos);
}

// A legacy pass in every cycle in which a client stays missing: the retry in the first cycle,
// the pending pass at the start of each later one, never a second retry.
TEST_F(Liveness, LegacyMissesGiveOneRetryThenOnePassPerCycle)
{
    struct Cycle {
        std::vector<uint8_t> legacy_dump; // what every legacy pass of the cycle sees
        size_t want_passes;
        uint8_t want_pending;
        uint8_t want_online; // of the client 00-11-22-33-44-21
    };
    // In "back in the second cycle", the retry of cycle 1 still misses .21, which goes offline and
    // leaves a pass pending. Cycle 2 starts with that pass, finds .21 and clears the mark, so it
    // needs no retry. Cycle 3 finds both clients in the list and runs no pass at all.
    struct Case {
        const char *name;
        std::vector<Cycle> cycles;
    } cases[] = {
        {"missing on two cycles",
         {{dump_of({{"192.168.1.20", 0x20}}), 1, 1, 0},
          {dump_of({{"192.168.1.20", 0x20}}), 1, 1, 0}}},
        {"found by the retry",
         {{dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}}), 1, 0, 1},
          {dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}}), 0, 0, 1}}},
        {"back in the second cycle",
         {{dump_of({{"192.168.1.20", 0x20}}), 1, 1, 0},
          {dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}}), 1, 0, 1},
          {dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}}), 0, 0, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The legacy list and the pending mark would otherwise carry over from the last case and
        // change the number of passes.
        reset_state();
        // The legacy list before the first cycle: only .20.
        kernel.add(dump_of({{"192.168.1.20", 0x20}}));
        {
            log_capture quiet;
            // The return value is the number of clients in the legacy list, here .20 alone.
            ASSERT_EQ(update_client_list(), 1);
        }
        for (size_t i = 0; i < c.cycles.size(); ++i) {
            SCOPED_TRACE("cycle " + std::to_string(i + 1));
            const Cycle &cy = c.cycles[i];
            put_client(cur_client_list, 0, 0x20);
            // Starts online, so a 0 afterwards proves that the pass cleared the flag. Slots 1 and
            // 2 stay empty, so the pass has to skip the gap.
            put_client(cur_client_list, 3, 0x21)->is_online = 1;
            // More copies than the passes expected, so that one pass too many would also find a
            // dump and show up in the count.
            kernel.add(cy.legacy_dump, 4);
            log_capture log;
            _update_cur_client_list();
            log.finish();
            EXPECT_EQ(count(log.out, kPass), cy.want_passes);
            EXPECT_EQ(legacy_refresh_pending, cy.want_pending);
            EXPECT_EQ(cur_client_list[3].is_online, cy.want_online);
            EXPECT_EQ(cur_client_list[0].is_online, 1);
            EXPECT_STREQ(cur_client_list[0].ip, "192.168.1.20");
            EXPECT_STREQ(cur_client_list[0].hostname, "laptop");
            // Drops the copies that were not used; the next cycle would otherwise read them before
            // its own.
            scripted_kernel::g_script.clear();
        }
    }
}

TEST_F(Liveness, TwoMissingClientsShareTheOneRetry)
{
    // The legacy list is still empty here, so even .20 misses at first and sets off the retry.
    // That one retry finds .20; the two clients after it must then go offline without another.
    kernel.add(dump_of({{"192.168.1.20", 0x20}}), 4);
    put_client(cur_client_list, 0, 0x20);
    put_client(cur_client_list, 1, 0x21);
    put_client(cur_client_list, 2, 0x23);
    log_capture log;
    _update_cur_client_list();
    log.finish();
    EXPECT_EQ(count(log.out, kPass), 1u);
    EXPECT_EQ(legacy_refresh_pending, 1);
    EXPECT_EQ(cur_client_list[0].is_online, 1);
    EXPECT_EQ(cur_client_list[1].is_online, 0);
    EXPECT_EQ(cur_client_list[2].is_online, 0);
}

TEST_F(Liveness, NeighbourTableJudgesPresenceAndAddressChanges)
{
    // The neighbour client list of this cycle: .20 moved to .30, .21 where it was, .22 gone.
    kernel.add(dump_of({{"192.168.1.30", 0x20}, {"192.168.1.21", 0x21}}));
    {
        // Two sources are set up apart: this call builds the neighbour client list, which decides
        // in_neigh and address changes, and update_client_list below builds the legacy list, which
        // decides is_online and fills in address and name.
        log_capture quiet;
        get_neigh_table_period();
    }
    // The legacy list still has the old addresses; each legacy pass of the cycle sees them too.
    std::vector<uint8_t> legacy =
        dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}, {"192.168.1.22", 0x22}});
    kernel.add(legacy);
    {
        log_capture quiet;
        ASSERT_EQ(update_client_list(), 3);
    }
    kernel.add(legacy, 4);
    put_client(cur_client_list, 0, 0x20);
    put_client(cur_client_list, 1, 0x21);
    // Starts at 1 so that the pass has something to clear: .22 is missing from the neighbour
    // client list.
    put_client(cur_client_list, 2, 0x22)->in_neigh = 1;
    log_capture log;
    _update_cur_client_list();
    log.finish();

    // The whole error log is compared, so .21, whose address is the same in both lists, must not
    // be reported.
    EXPECT_EQ(log.err, "lanroster: ERR: client(00-11-22-33-44-20) ip has changed:192.168.1.20 "
                       "===> 192.168.1.30, need to update client table\n");
    EXPECT_EQ(count(log.out, kPass), 1u) << "one legacy pass for the changed address";
    // The change is only marked here: the table is flagged as dirty while slot 0 keeps the old
    // address.
    EXPECT_EQ(client_table_dirty, 1);
    EXPECT_EQ(ip_changed, 0) << "cleared again for the next client";
    // The .22 client stays online although it is no longer in the neighbour list, since the legacy
    // list still has it.
    struct Want {
        int slot;
        const char *ip, *hostname;
        uint8_t in_neigh;
    } want[] = {
        {0, "192.168.1.20", "laptop", 1}, // the address itself is not changed here
        {1, "192.168.1.21", "phone", 1},
        {2, "192.168.1.22", "tv", 0},
    };
    for (const Want &w : want) {
        SCOPED_TRACE(w.slot);
        EXPECT_STREQ(cur_client_list[w.slot].ip, w.ip);
        EXPECT_STREQ(cur_client_list[w.slot].hostname, w.hostname);
        EXPECT_EQ(cur_client_list[w.slot].in_neigh, w.in_neigh);
        EXPECT_EQ(cur_client_list[w.slot].is_online, 1);
    }
    EXPECT_EQ(count(log.out, "[_update_cur_client_list] client:00-11-22-33-44-22 is not in neigh "
                             "table\n"),
              1u);
    // All three clients were found in the legacy list, so no pass is carried over to the next
    // cycle.
    EXPECT_EQ(legacy_refresh_pending, 0);
}

TEST_F(Liveness, UnchangedAddressesLeaveTheTableClean)
{
    std::vector<uint8_t> same = dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}});
    kernel.add(same);
    {
        log_capture quiet;
        get_neigh_table_period();
    }
    kernel.add(same, 4);
    // Scattered slots with free ones before and between them, so the pass may not stop at the
    // first empty slot.
    put_client(cur_client_list, 5, 0x20);
    put_client(cur_client_list, 9, 0x21);
    log_capture log;
    _update_cur_client_list();
    log.finish();
    EXPECT_EQ(log.err, "");
    // Nothing filled the legacy list beforehand. The client in slot 5 misses and causes the retry;
    // the one in slot 9 is then found straight away.
    EXPECT_EQ(count(log.out, kPass), 1u) << "only the retry that first fills the legacy list";
    EXPECT_EQ(client_table_dirty, 0);
    EXPECT_EQ(cur_client_list[5].in_neigh, 1);
    EXPECT_EQ(cur_client_list[9].in_neigh, 1);
}

// With the AP-mode flag set the pass only ever sets is_online and leaves in_neigh alone; a
// client the DHCP hook knows keeps the hook's name.
TEST_F(Liveness, ApModeOnlySetsOnlineAndKeepsTheHookNames)
{
    ap_mode_flag = 1;
    kernel.add(dump_of({{"192.168.1.20", 0x20}, {"192.168.1.21", 0x21}}), 4);
    // With is_static set, a client found in the legacy list takes the lease name, so .20 becomes
    // "laptop". With it at 0, .21 keeps "hook-name" although the lease file calls it "phone". The
    // last two are not in the legacy list: their names stay, and so does the online state each had
    // before.
    struct Case {
        int slot;
        uint8_t host, is_static, online_before, in_neigh_before;
        const char *want_hostname;
        uint8_t want_online;
    } cases[] = {
        {0, 0x20, 1, 0, 0, "laptop", 1},
        {1, 0x21, 0, 0, 1, "hook-name", 1},
        {2, 0x23, 1, 1, 1, "hook-name", 1}, // not in the legacy list: stays online
        {3, 0x24, 1, 0, 0, "hook-name", 0},
    };
    for (const Case &c : cases) {
        client_entry *e = put_client(cur_client_list, c.slot, c.host);
        e->is_static = c.is_static;
        e->is_online = c.online_before;
        e->in_neigh = c.in_neigh_before;
        copy_text_bounded(e->hostname, "hook-name");
    }
    log_capture log;
    _update_cur_client_list();
    log.finish();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_STREQ(cur_client_list[c.slot].hostname, c.want_hostname);
        EXPECT_EQ(cur_client_list[c.slot].is_online, c.want_online);
        // The neighbour client list is empty in this test, so a pass that judged presence by it
        // would have cleared the flags that start at 1.
        EXPECT_EQ(cur_client_list[c.slot].in_neigh, c.in_neigh_before);
    }
    EXPECT_EQ(count(log.out, "[update_arp_table_by_device_info] update_arp_table_by_device_info\n"),
              1u)
        << "the device file is read once per pass";
    EXPECT_EQ(log.out.find("not in neigh table"), std::string::npos);
    // The clients that were not found still ask for a legacy pass in the next cycle, even though
    // none of them was set offline.
    EXPECT_EQ(legacy_refresh_pending, 1);
}

// Lines that give fewer than three fields, or a word too long for its field, are read and
// skipped: nothing is pinged (the lines that are pinged are seen in a namespace test).
TEST_F(Liveness, DeviceLinesWithoutThreeFieldsAreSkipped)
{
    // One line of 1 MiB, far longer than any field; it must be read whole and not come back as
    // several device lines.
    std::string huge(1 << 20, 'A');
    // The fields are a MAC, an address and a number. "x" and "-" are not numbers, so those lines
    // stop at 2. A first word of 18 characters is one more than a MAC has and gives 0, and a
    // 40-character address gives 1. The first word is not checked to be a MAC, as the last case
    // shows.
    struct Case {
        std::string line;
        int want_fields;
        std::string want_address;
    } cases[] = {
        {"", 0, ""},
        {"   \t ", 0, ""},
        {"00:11:22:33:44:20", 1, ""},
        {"00:11:22:33:44:20 192.168.1.20", 2, "192.168.1.20"},
        {"00:11:22:33:44:20 192.168.1.20 x", 2, "192.168.1.20"},
        {"00:11:22:33:44:20 192.168.1.20 -", 2, "192.168.1.20"},
        {std::string(18, 'f') + " 192.168.1.20 1", 0, ""},
        {"00:11:22:33:44:20 " + std::string(40, '1') + " 1", 1, ""},
        {huge, 0, ""},
        {"\x01\x02\xff garbage", 2, "garbage"},
    };
    std::string file;
    for (const Case &c : cases)
        file += c.line + "\n";
    root.write("/proc/client-type/devices", file);
    log_capture log;
    update_arp_table_by_device_info();
    log.finish();
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(count(log.out, "[update_arp_table_by_device_info] device_line:"),
              sizeof cases / sizeof cases[0])
        << "a long line stays one line";
    // The search goes on from the last match, so the results must come in the order of the lines.
    // Several lines give the same text, and a search from the start would accept one of them for
    // all.
    size_t at = 0;
    for (const Case &c : cases) {
        // The address is empty whenever the second field was not read, so a line must not show the
        // address left from the line before it.
        std::string want =
            "[update_arp_table_by_device_info] fscanf_num:" + std::to_string(c.want_fields) +
            " device_ip:" + c.want_address + "\n";
        size_t found = log.out.find(want, at);
        EXPECT_NE(found, std::string::npos) << want;
        if (found != std::string::npos)
            at = found + 1;
    }
    EXPECT_EQ(log.out.find("[update_arp_table_by_device_info] ip:"), std::string::npos);
    EXPECT_EQ(log.out.find("_ping"), std::string::npos);
}

TEST_F(Liveness, MissingDeviceFileDoesNothing)
{
    // A device file that is not there is no error: the entry line is logged and nothing else.
    log_capture log;
    update_arp_table_by_device_info();
    log.finish();
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(log.out, "lanroster: dbg: [update_arp_table_by_device_info] "
                       "update_arp_table_by_device_info\n");
}

// A previous-cycle client of last_client_list, as the online pass left it.
client_entry *was_online(int slot, uint8_t host, const char *device_id, const char *wire_type)
{
    client_entry *e = put_client(last_client_list, slot, host);
    e->is_online = 1;
    copy_text_bounded(e->device_id, device_id);
    copy_text_bounded(e->wire_type, wire_type);
    // A real address, unlike the "UNKNOWN" expected in the entries put back, so a copied address
    // would be noticed.
    copy_text_bounded(e->ip, "192.168.1.99");
    // Starts at 1 to tell the outcomes apart: still 1 for a client that was found, 2 after one
    // count, or the maximum.
    e->disconnect_counter = 1;
    return e;
}

TEST_F(Liveness, VanishedExtenderClientsArePutBack)
{
    copy_text_bounded(local_dev_id, "AP-SELF");
    // Set apart from the fixture's 16 so that a jump to the limit reads as 7. A vanished wired
    // client only counts up by one, from 1 to 2, while a wireless one goes to the limit at once.
    max_disconnect_counter_int = 7;
    // re-1 sent no list this cycle; re-2 still reports .31.
    client_entry *a = was_online(0, 0x20, "re-1", "wireless"); // in the dump: stays online
    // The fields from here on get values of their own, so that a mix-up between them in the copy
    // would show.
    copy_text_bounded(a->hostname, "phone-a");
    copy_text_bounded(a->connection_type, "band5");
    a->is_guest = 1;
    a->signal_level_2g = 11;
    a->signal_level_5g = 12;
    a->signal_level_6g = 13;
    a->client_type = 5;
    a->network_type = 1;
    was_online(1, 0x21, "re-1", "wired");                   // gone: offline, counter 2
    was_online(2, 0x22, "re-1", "wireless");                // gone: offline, counter 7
    was_online(4, 0x23, "re-1", "wireless")->is_online = 0; // was offline already
    // .30 is not put back: its extender did send a list this cycle, with .31 in it, so the absence
    // of .30 is taken as true.
    was_online(5, 0x30, "re-2", "wireless");                // its extender still reports
    was_online(6, 0x31, "re-2", "wireless");
    was_online(7, 0x40, "AP-SELF", "wired");  // this node's own client
    was_online(8, 0x41, "", "wireless");      // no device: put back
    was_online(9, 0x24, "re-1", "wireless");  // only an IPv6 entry shows it
    was_online(10, 0x25, "re-1", "wireless"); // only a NUD_NOARP entry shows it
    was_online(11, 0x50, "re-3", "wireless"); // still here by its own slot
    // Clients in slots 0 and 2 leave a hole at 1, so the ones put back must land in 1, 3, 4, 5, 6
    // and 7, in the order of last_client_list.
    put_client(cur_client_list, 0, 0x50);
    copy_text_bounded(cur_client_list[0].device_id, "re-3");
    put_client(cur_client_list, 2, 0x31);
    copy_text_bounded(cur_client_list[2].device_id, "re-2");

    // Presence is judged by any entry with a link-layer address, IPv6 and stale ones included, but
    // not by a NUD_NOARP one. The .21 entry names only an address, so that client counts as gone.
    kernel.add(dump_of({{"192.168.1.20", 0x20},
                        {"fe80::1", 0x24, true, kStale, kInet6},
                        {"192.168.1.25", 0x25, true, kNoarp},
                        {"192.168.1.21", 0x21, false}}));
    log_capture log;
    fill_missed_re_client_list();
    log.finish();

    struct Want {
        int slot;
        uint8_t host;
        uint8_t online;
        int last_slot;
        int32_t last_counter;
    } want[] = {
        {1, 0x20, 1, 0, 1}, {3, 0x21, 0, 1, 2}, {4, 0x22, 0, 2, 7},
        {5, 0x41, 0, 8, 7}, {6, 0x24, 1, 9, 1}, {7, 0x25, 0, 10, 7},
    };
    // The disconnect count goes on in last_client_list, while the copy in the current table starts
    // at 0. A client found in the dump keeps its count of 1.
    for (const Want &w : want) {
        SCOPED_TRACE(mac_of(w.host));
        const client_entry &e = cur_client_list[w.slot];
        EXPECT_EQ(e.in_use, 1);
        EXPECT_STREQ(e.mac, mac_of(w.host).c_str());
        EXPECT_STREQ(e.ip, "UNKNOWN");
        EXPECT_EQ(e.is_online, w.online);
        EXPECT_EQ(e.disconnect_counter, 0);
        EXPECT_EQ(last_client_list[w.last_slot].disconnect_counter, w.last_counter);
        EXPECT_STREQ(e.wire_type, last_client_list[w.last_slot].wire_type);
        EXPECT_STREQ(e.device_id, last_client_list[w.last_slot].device_id);
        std::string line = "fill_missed_re_client_list client(" + mac_of(w.host) +
                           ") found:" + (w.online ? "true" : "false") + "\n";
        EXPECT_EQ(count(log.err, line), 1u);
    }
    // Slots 0 to 7 are taken, two by the test and six by the put-back. A client that was offline
    // before, had an extender still reporting or belonged to this node would have taken slot 8.
    EXPECT_EQ(client_table_find_free(cur_client_list, kClientSlots), 8) << "nothing else came";
    const client_entry &back = cur_client_list[1];
    EXPECT_STREQ(back.hostname, "phone-a");
    EXPECT_STREQ(back.connection_type, "band5");
    EXPECT_EQ(back.is_guest, 1);
    EXPECT_EQ(back.signal_level_2g, 11);
    EXPECT_EQ(back.signal_level_5g, 12);
    EXPECT_EQ(back.signal_level_6g, 13);
    EXPECT_EQ(back.client_type, 5);
    EXPECT_EQ(back.network_type, 0) << "not copied: what the free slot held";
    EXPECT_NE(log.out.find("[find_client_in_neigh] client_mac:00-11-22-33-44-20\n"
                           "lanroster: dbg: [find_client_in_neigh] mac_addr:00-11-22-33-44-20\n"),
              std::string::npos);
}

TEST_F(Liveness, FullTableEndsThePutBack)
{
    // Fills all slots but the last. Each gets a MAC of its own, made from the slot number, that
    // matches none of the vanished clients.
    for (int i = 0; i < kClientSlots - 1; ++i)
        snprintf(put_client(cur_client_list, i, 0x01)->mac, sizeof(client_entry::mac),
                 "AA-00-00-00-%02X-%02X", i >> 8, i & 0xff);
    was_online(0, 0x20, "re-1", "wireless");
    was_online(1, 0x21, "re-1", "wireless");
    was_online(2, 0x22, "re-1", "wireless");
    kernel.add(dump_of({{"192.168.1.20", 0x20}}));
    log_capture log;
    fill_missed_re_client_list();
    log.finish();
    // The first vanished client takes the only free slot. The second finds none and gives the one
    // error line, and the loop ends there, so the third leaves no trace in the log.
    EXPECT_STREQ(cur_client_list[kClientSlots - 1].mac, "00-11-22-33-44-20");
    EXPECT_EQ(count(log.err, "lanroster: ERR: Can't find an idle client pos.\n"), 1u);
    EXPECT_EQ(log.err.find("client(00-11-22-33-44-22)"), std::string::npos) << "not tried";
    EXPECT_EQ(log.err.find("client(00-11-22-33-44-21)"), std::string::npos);
}

TEST_F(Liveness, FailedDumpPutsNothingBack)
{
    was_online(0, 0x20, "re-1", "wireless");
    kernel.add_failure();
    log_capture log;
    fill_missed_re_client_list();
    log.finish();
    // The first slot is still free, so the table stayed empty.
    EXPECT_EQ(client_table_find_free(cur_client_list, kClientSlots), 0);
    EXPECT_NE(log.err.find("lanroster: ERR: fill_missed_re_client_list: get neigh failed.\n"),
              std::string::npos);
    // A dump that could not be read is no proof of absence, so the client's disconnect count must
    // not move.
    EXPECT_EQ(last_client_list[0].disconnect_counter, 1);
}

TEST_F(Liveness, FindClientInNeighReadsTheFirstLinkLayerAddress)
{
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x20};
    nl_bytes two;
    // The MAC asked for is in the second attribute. Only the first is read, so the message does
    // not count as a match.
    two.neigh(kInet, kReachable, {lladdr_of(0x21), lladdr_of(0x20)});
    nl_bytes short_ll;
    short_ll.neigh(kInet, kReachable, {{2, {0x00, 0x11, 0x22}}}); // too short to be a MAC
    std::vector<uint8_t> cut = dump_of({{"192.168.1.20", 0x20}});
    // A netlink header takes 16 bytes and the neighbour header 12, so 30 bytes end two bytes into
    // the first attribute, while the message still claims its full length.
    cut.resize(30);
    // The IPv6 case matches with no destination at all: this lookup needs just the link-layer
    // address, unlike the neighbour client list, which also wants an IPv4 address of the LAN.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool found;
    } cases[] = {
        {"first of two attributes counts", two.b, false},
        {"short attribute is no address", short_ll.b, false},
        {"IPv6 without destination", dump_of({{nullptr, 0x20, true, kReachable, kInet6}}), true},
        {"cut in the middle of a message", cut, false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        log_capture quiet;
        EXPECT_EQ(find_client_in_neigh(c.bytes.data(), c.bytes.size(), mac), c.found) << c.name;
        // The index of one walk answers as the walk per question does.
        mac_index ix;
        // Called without a state argument, the index must give the same answers as
        // find_client_in_neigh for the same bytes, cut and empty dumps included.
        index_neigh_lladdrs(c.bytes.data(), c.bytes.size(), &ix);
        EXPECT_EQ(ix.find(mac) != nullptr, c.found) << c.name;
    }
}

// The MACs the clients answer for: a reachable entry of either family counts; one the kernel
// only remembers (stale, delayed or being probed) does not.
TEST_F(Liveness, TheAnsweringIndexHoldsOnlyReachableEntries)
{
    const uint16_t kDelay = 0x08, kProbe = 0x10;
    std::vector<uint8_t> dump = dump_of({{"192.168.1.20", 0x20},
                                         {"192.168.1.21", 0x21, true, kStale},
                                         {"192.168.1.22", 0x22, true, kDelay},
                                         {"192.168.1.23", 0x23, true, kProbe},
                                         {"fe80::24", 0x24, true, kReachable, kInet6}});
    mac_index ix;
    // The last argument limits the index to entries in that state. Of the five, .20 and the IPv6
    // entry .24 are left; the stale, delayed and probed ones must be missing.
    index_neigh_lladdrs(dump.data(), dump.size(), &ix, NEIGH_NUD_REACHABLE);
    for (uint8_t last = 0x20; last <= 0x24; ++last) {
        const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
        EXPECT_EQ(ix.find(mac) != nullptr, last == 0x20 || last == 0x24) << int(last);
    }
}
} // namespace
