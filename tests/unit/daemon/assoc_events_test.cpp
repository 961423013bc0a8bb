// Association events on myself_client_list: the radio interfaces of a node with main, guest,
// IoT, backhaul, config and default access points, and "ubus" replaced by a script that records
// what the radio service would have been sent.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "mesh/mesh_dev.h"
#include "path_scripts.h"
#include "sources/assoc_events.h"
#include "sources/wireless_ifaces.h"

namespace
{
const char kDevId[] = "0123456789ABCDEF0123456789ABCDEF01234567";
// One recorded call: the script writes a bar after each argument and then a newline, so this
// stands for the three arguments send, radiocfgd.configure and {}.
const std::string kSent = "send|radiocfgd.configure|{}|\n";

// code and radio together give the interface's place in wireless_interfaces, at code * kRadios +
// radio, so no two rows may share the same pair.
struct iface {
    const char *ifname;
    int code, radio;
};
// ath0..ath2 and the guest ones are in the band table; ath02 (IoT) and ath3 are not.
const iface kIfaces[] = {
    {"ath0", kNetMain, 0},    {"ath1", kNetMain, 1},      {"ath2", kNetMain, 2},
    {"ath3", kNetMain, 3},    {"ath01", kNetGuest, 0},    {"ath11", kNetGuest, 1},
    {"ath02", kNetIot, 0},    {"ath04", kNetBackhaul, 0}, {"ath13", kNetBackhaul, 1},
    {"ath26", kNetConfig, 2}, {"ath05", kNetDefault, 0},
};

enum kind { assoc, disassoc };
// One step of a scenario. The texts are handed to the handlers unchanged, so a test can pass odd
// spellings, over-long names or empty strings.
struct event {
    kind k;
    std::string mac, ifname;
};

// Every slot in use, one line each: slot, mac, wire_type, connection_type, is_guest,
// network_type, source_type, ip, hostname, device_id (as "dev" when it is this node's), the
// three signal levels and client_type.
std::string table_text()
{
    std::ostringstream out;
    // Slots are walked in index order and the index is printed, so one string comparison checks
    // which slot was chosen, what it holds and that no other slot is in use.
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = myself_client_list[i];
        if (!e.in_use)
            continue;
        // The int casts print the small fields as numbers even where a field has a character type.
        out << i << ' ' << e.mac << ' ' << e.wire_type << ' ' << e.connection_type << " g"
            << int(e.is_guest) << " n" << int(e.network_type) << " s" << int(e.source_type) << ' '
            << e.ip << ' ' << e.hostname << ' '
            << (strcmp(e.device_id, kDevId) == 0 ? "dev" : e.device_id) << " l"
            << int(e.signal_level_2g) << int(e.signal_level_5g) << int(e.signal_level_6g) << " t"
            << int(e.client_type) << '\n';
    }
    return out.str();
}

std::vector<std::string> backhaul()
{
    // The order of the list is kept, from its head onwards, because one test depends on the newest
    // node coming first.
    std::vector<std::string> out;
    for (const backhaul_client *n = backhaul_clients; n; n = n->next)
        out.push_back(n->mac);
    return out;
}

// A wireless entry as the one-time reading of the association list leaves it.
client_entry seeded(const char *mac, const char *band)
{
    // Fields not set below stay zero. In table_text() a seeded entry therefore ends in "l230 t4":
    // levels 2, 3 and 0, then client type 4. An entry made by an event ends in "l000 t0", which
    // tells the two apart.
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, "wireless");
    copy_text_bounded(e.connection_type, band);
    copy_text_bounded(e.ip, "192.168.1.20");
    copy_text_bounded(e.hostname, "phone");
    copy_text_bounded(e.device_id, kDevId);
    e.signal_level_2g = 2;
    e.signal_level_5g = 3;
    e.client_type = 4;
    return e;
}

// The handlers work on global tables and lists, so the fixture empties them before and after each
// test. A test fills slots if it needs to, calls run(), and then compares table_text(),
// backhaul(), sent() and logged.
class AssocEvents : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(wireless_interfaces, 0, sizeof wireless_interfaces);
        // Places that no row names keep used at 0 and an empty name. That is what makes a name
        // such as "wlan9" belong to no slot.
        for (const iface &f : kIfaces) {
            wireless_iface &w = wireless_interfaces[f.code * kRadios + f.radio];
            w.used = 1;
            copy_text_bounded(w.ifname, f.ifname);
        }
        // New slots are expected to carry this id, which table_text() then shortens to "dev".
        copy_text_bounded(local_dev_id, kDevId);
        free_mesh_lists();
        root.make_dirs("/tmp");
        // The shell's printf repeats its format for each argument, and the echo ends the line.
        // Both append, so calls pile up over several run() calls in one test until the file is
        // removed.
        scripts.add("ubus", "printf '%s|' \"$@\" >> '" + root.path("/tmp/ubus.calls") +
                                "'\necho >> '" + root.path("/tmp/ubus.calls") + "'\n");
        saved_level = g_log_level;
        // Level 7 lets the "dbg" lines through as well; several cases look for them in the
        // captured log.
        g_log_level = 7;
    }
    void TearDown() override
    {
        // The level is a global too, so it goes back to its earlier value for whatever test runs
        // next in this process.
        g_log_level = saved_level;
        free_mesh_lists();
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(wireless_interfaces, 0, sizeof wireless_interfaces);
        local_dev_id[0] = '\0';
    }
    // Runs the events; what they logged (standard output and error together) is kept.
    void run(const std::vector<event> &events)
    {
        // Both streams are captured so that a test need not know which one the logger writes to.
        // Captures cannot be nested, so each one started here has to be collected before run()
        // returns.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (const event &e : events) {
            if (e.k == assoc)
                wireless_client_associate(e.mac.c_str(), e.ifname.c_str());
            else
                wireless_client_disassociate(e.mac.c_str(), e.ifname.c_str());
        }
        // This overwrites the text of the previous run(). Standard output comes first and standard
        // error after it, so the order of lines across the two streams is lost.
        logged = testing::internal::GetCapturedStdout();
        logged += testing::internal::GetCapturedStderr();
    }
    std::string sent() const { return root.read("/tmp/ubus.calls"); }

    // The order of these two members matters: scripts is built from root, so root has to be
    // constructed first and destroyed last.
    temp_root root;
    path_scripts scripts{root};
    int saved_level = 0;
    std::string logged;
};

std::string times(const std::string &s, int n)
{
    // A count of zero gives an empty string, which is what sent() is compared with when no call is
    // expected.
    std::string out;
    while (n-- > 0)
        out += s;
    return out;
}

TEST_F(AssocEvents, EventsOnClientNetworks)
{
    const std::string A = "AA-BB-CC-DD-EE-01", B = "AA-BB-CC-DD-EE-02";
    // The end of the line for a freshly made slot: address and name UNKNOWN, this node's id, and
    // zero for the signal levels and the client type.
    const std::string tail = " UNKNOWN UNKNOWN dev l000 t0\n";
    struct Case {
        const char *name;
        // A disassociation frees a slot when its interface's band equals the stored one, or when
        // the stored one is UNKNOWN. In the roaming case ath0 stores band2_4 and ath1 rewrites it
        // to band5; the late event from ath0 then brings band2_4, which differs, so the slot
        // stays. The later event from ath1 matches and frees it. ath3 yields UNKNOWN, which does
        // not match a stored band2_4.
        std::vector<event> events;
        std::string want;              // table_text() afterwards
        // Each text is looked for anywhere in the output, so other lines may surround it and the
        // order of the entries here is not checked.
        std::vector<std::string> logs; // lines that must have been logged
    } cases[] = {
        {"main",
         {{assoc, A, "ath0"}},
         "0 " + A + " wireless band2_4 g0 n0 s0" + tail,
         {"lanroster: ERR: client(" + A + ") assocaite by if(ath0).\n"}},
        {"guest on 2.4 GHz",
         {{assoc, A, "ath01"}},
         "0 " + A + " wireless band2_4 g1 n1 s0" + tail,
         {}},
        {"guest on 5 GHz", {{assoc, A, "ath11"}}, "0 " + A + " wireless band5 g1 n1 s0" + tail, {}},
        {"IoT interface outside the band table",
         {{assoc, A, "ath02"}},
         "0 " + A + " wireless UNKNOWN g0 n2 s0" + tail,
         {"lanroster: dbg: [wireless_client_associate] Associated client get connection_type "
          "failed\n"}},
        {"associate then disassociate",
         {{assoc, A, "ath0"}, {assoc, B, "ath2"}, {disassoc, A, "ath0"}},
         "1 " + B + " wireless band6 g0 n0 s0" + tail,
         {"lanroster: ERR: client(" + A + ") disassociate by if(ath0).\n"}},
        {"a freed slot is taken first",
         {{assoc, A, "ath0"}, {assoc, B, "ath1"}, {disassoc, A, "ath0"}, {assoc, A, "ath2"}},
         "0 " + A + " wireless band6 g0 n0 s0" + tail + "1 " + B + " wireless band5 g0 n0 s0" +
             tail,
         {}},
        {"second association of one client reuses its slot",
         {{assoc, A, "ath0"}, {assoc, A, "ath01"}},
         "0 " + A + " wireless band2_4 g1 n1 s0" + tail,
         {"lanroster: dbg: [wireless_client_associate] client(" + A +
          ") has been filled before.\n"}},
        {"roam to 5 GHz: the late disassociation from 2.4 GHz is ignored",
         {{assoc, A, "ath0"}, {assoc, A, "ath1"}, {disassoc, A, "ath0"}},
         "0 " + A + " wireless band5 g0 n0 s0" + tail,
         {}},
        {"roam, late disassociation, then the real one",
         {{assoc, A, "ath0"}, {assoc, A, "ath1"}, {disassoc, A, "ath0"}, {disassoc, A, "ath1"}},
         "",
         {}},
        {"disassociation on an interface outside the band table keeps a banded slot",
         {{assoc, A, "ath0"}, {disassoc, A, "ath3"}},
         "0 " + A + " wireless band2_4 g0 n0 s0" + tail,
         {}},
        {"... and frees an UNKNOWN one", {{assoc, A, "ath3"}, {disassoc, A, "ath3"}}, "", {}},
        {"an UNKNOWN slot goes with a disassociation on any band",
         {{assoc, A, "ath02"}, {disassoc, A, "ath1"}},
         "",
         {}},
        {"disassociation of a client never seen",
         {{disassoc, A, "ath0"}},
         "",
         {"lanroster: dbg: [wireless_client_disassociate] client(" + A +
          ") has been deleted before.\n"}},
        {"default interface",
         {{assoc, A, "ath05"}, {disassoc, A, "ath05"}},
         "",
         {"lanroster: dbg: [wireless_client_associate] Associated client isn't a host or guest "
          "client.\n",
          "lanroster: dbg: [wireless_client_disassociate] Associated client isn't a host or guest "
          "client.\n"}},
        {"an interface in no slot counts as main network",
         {{assoc, A, "wlan9"}},
         "0 " + A + " wireless UNKNOWN g0 n0 s0" + tail,
         {}},
    };
    for (const Case &c : cases) {
        // The client table alone is reset between cases. No case here may add a backhaul node or
        // call ubus, so one that did would also make the checks of the cases after it fail.
        memset(myself_client_list, 0, sizeof myself_client_list);
        run(c.events);
        EXPECT_EQ(table_text(), c.want) << c.name;
        for (const std::string &line : c.logs)
            EXPECT_NE(logged.find(line), std::string::npos) << c.name << ": " << line << logged;
        EXPECT_EQ(sent(), "") << c.name << ": the radio service is told of backhaul events only";
        EXPECT_TRUE(backhaul().empty()) << c.name;
    }
}

TEST_F(AssocEvents, ReusedSlotKeepsWhatTheEventDoesNotWrite)
{
    // Slot 3 is used while slots 0 to 2 are idle. The result has to stay at 3, which shows that
    // the address is looked up before an idle slot is taken.
    myself_client_list[3] = seeded("AA-BB-CC-DD-EE-01", "band2_4");
    // A foreign id is planted so that "dev" in the result proves the id was rewritten and not just
    // left alone.
    copy_text_bounded(myself_client_list[3].device_id, "OTHER-NODE");
    run({{assoc, "AA-BB-CC-DD-EE-01", "ath1"}});
    // Signal levels and client type stay; address, name and node are written afresh.
    EXPECT_EQ(table_text(), "3 AA-BB-CC-DD-EE-01 wireless band5 g0 n0 s0 UNKNOWN UNKNOWN dev "
                            "l230 t4\n");
}

TEST_F(AssocEvents, FreedSlotIsClearedAndFoundNoMore)
{
    // The fields set here and in the next lines are nonzero beforehand; otherwise the zero checks
    // after the event would pass without any clearing.
    myself_client_list[0] = seeded("AA-BB-CC-DD-EE-01", "band5");
    myself_client_list[0].is_guest = 1;
    myself_client_list[0].network_type = 1;
    myself_client_list[0].signal_level_6g = 1;
    // ath11 is the guest interface on 5 GHz, so its band matches the seeded band5 and the slot is
    // freed.
    run({{disassoc, "AA-BB-CC-DD-EE-01", "ath11"}});
    const client_entry &e = myself_client_list[0];
    EXPECT_EQ(e.in_use, 0);
    EXPECT_EQ(e.is_guest, 0);
    EXPECT_EQ(e.network_type, 0);
    EXPECT_EQ(e.source_type, 0);
    for (const char *text : {e.mac, e.wire_type, e.ip, e.hostname, e.connection_type, e.device_id})
        EXPECT_STREQ(text, "");
    EXPECT_EQ(e.signal_level_2g + e.signal_level_5g + e.signal_level_6g, 0);
    logged.clear();
    // The address was cleared along with the slot, so the same event now finds no entry and takes
    // the path that logs it as already deleted.
    run({{disassoc, "AA-BB-CC-DD-EE-01", "ath11"}});
    EXPECT_NE(logged.find("has been deleted before"), std::string::npos) << logged;
}

// A slot freed by a disassociation keeps what the table's free slots may keep; the next new
// client in it starts from nothing, not with the last one's type and counters.
TEST_F(AssocEvents, NewClientInAFreedSlotInheritsNothing)
{
    myself_client_list[0] = seeded("AA-BB-CC-DD-EE-01", "band5");
    myself_client_list[0].client_type = 4;
    // seeded() leaves these three fields at zero, so they get values here that would show up if
    // the next client inherited them.
    myself_client_list[0].is_online = 1;
    myself_client_list[0].in_neigh = 1;
    myself_client_list[0].disconnect_counter = 9;
    // Freeing slot 0 makes it the first idle one, so the second client lands in the slot whose
    // leftovers are being tested.
    run({{disassoc, "AA-BB-CC-DD-EE-01", "ath1"}, {assoc, "AA-BB-CC-DD-EE-02", "ath1"}});
    const client_entry &e = myself_client_list[0];
    EXPECT_STREQ(e.mac, "AA-BB-CC-DD-EE-02");
    EXPECT_EQ(e.client_type, 0);
    EXPECT_EQ(e.is_online, 0);
    EXPECT_EQ(e.in_neigh, 0);
    EXPECT_EQ(e.disconnect_counter, 0);
}

TEST_F(AssocEvents, LowerCaseMacIsASecondClient)
{
    // The one-time reading of the association list keys its entries in upper case.
    myself_client_list[0] = seeded("AA-BB-CC-DD-EE-01", "UNKNOWN");
    // Addresses are compared with their case, so the lower-case one does not match slot 0 and
    // takes slot 1. The seeded band is UNKNOWN, which a disassociation on any band would free;
    // slot 0 outliving the second run() therefore rests on the address comparison alone.
    run({{assoc, "aa-bb-cc-dd-ee-01", "ath0"}});
    EXPECT_EQ(table_text(), "0 AA-BB-CC-DD-EE-01 wireless UNKNOWN g0 n0 s0 192.168.1.20 phone dev "
                            "l230 t4\n"
                            "1 aa-bb-cc-dd-ee-01 wireless band2_4 g0 n0 s0 UNKNOWN UNKNOWN dev "
                            "l000 t0\n");
    // The lower-case disassociation frees only its own entry.
    run({{disassoc, "aa-bb-cc-dd-ee-01", "ath0"}});
    EXPECT_EQ(table_text(), "0 AA-BB-CC-DD-EE-01 wireless UNKNOWN g0 n0 s0 192.168.1.20 phone dev "
                            "l230 t4\n");
}

TEST_F(AssocEvents, WiredEntryOfTheSameMacIsNotTheWirelessSlot)
{
    // The entry has the same address as the events and differs in wire_type, so it shows that the
    // lookup needs both to match.
    client_entry wired{};
    wired.in_use = 1;
    copy_text_bounded(wired.mac, "AA-BB-CC-DD-EE-01");
    copy_text_bounded(wired.wire_type, "wired");
    copy_text_bounded(wired.connection_type, "wired");
    myself_client_list[0] = wired;
    // The association may not take over slot 0. The disassociation that follows may not free it
    // either, and has to leave slot 1 idle again.
    run({{assoc, "AA-BB-CC-DD-EE-01", "ath0"}, {disassoc, "AA-BB-CC-DD-EE-01", "ath0"}});
    EXPECT_EQ(myself_client_list[0].in_use, 1);
    EXPECT_STREQ(myself_client_list[0].wire_type, "wired");
    EXPECT_EQ(myself_client_list[1].in_use, 0);
}

TEST_F(AssocEvents, BackhaulAndConfigInterfaces)
{
    // Node addresses are stored without separators and in upper case, so 02:5a:00:00:00:10 and
    // 02-5A-00-00-00-10 both become 025A00000010. Addresses ending in 00:10 and 00:11 count as one
    // node, while 99:10 is a second one. Calls to the service follow events and not nodes: three
    // associations that leave one node still make three calls.
    struct Case {
        const char *name;
        std::vector<event> events;
        std::vector<std::string> want_backhaul;
        int want_sends;
    } cases[] = {
        {"associate on a backhaul interface",
         {{assoc, "02:5a:00:00:00:10", "ath04"}},
         {"025A00000010"},
         1},
        {"config interfaces count as backhaul",
         {{assoc, "02-5A-00-00-00-10", "ath26"}},
         {"025A00000010"},
         1},
        {"a second association, and a neighbouring address, keep one node",
         {{assoc, "02:5a:00:00:00:10", "ath04"},
          {assoc, "02:5a:00:00:00:10", "ath13"},
          {assoc, "02:5a:00:00:00:11", "ath04"}},
         {"025A00000010"},
         3},
        {"disassociation tells the service and keeps the node",
         {{assoc, "02:5a:00:00:00:10", "ath04"}, {disassoc, "02:5a:00:00:00:10", "ath04"}},
         {"025A00000010"},
         2},
        {"disassociation of a station never recorded",
         {{disassoc, "02:5a:00:00:00:10", "ath13"}},
         {},
         1},
        {"two mesh nodes, newest first",
         {{assoc, "02:5a:00:00:00:10", "ath04"}, {assoc, "02:5a:00:00:99:10", "ath13"}},
         {"025A00009910", "025A00000010"},
         2},
    };
    for (const Case &c : cases) {
        // The node list and the call file both outlive a case, so each is emptied here; otherwise
        // the counts would add up from one case to the next. In the first case the call file does
        // not exist yet, and the failed unlink does no harm.
        free_mesh_lists();
        unlink(root.path("/tmp/ubus.calls").c_str());
        run(c.events);
        // Backhaul stations must stay out of the client table, even though their events enter
        // through the same two functions as those of phones and guests.
        EXPECT_EQ(table_text(), "") << c.name << ": no client slot is touched";
        EXPECT_EQ(backhaul(), c.want_backhaul) << c.name;
        EXPECT_EQ(sent(), times(kSent, c.want_sends)) << c.name;
        EXPECT_NE(logged.find("Associated client isn't a host or guest client.\n"),
                  std::string::npos)
            << c.name;
    }
}

TEST_F(AssocEvents, RadioServiceCommandFailingChangesNothing)
{
    // This replaces the recording script, so sent() would show nothing in this test; the node list
    // is what gets checked.
    scripts.add("ubus", "exit 7\n");
    run({{assoc, "02:5a:00:00:00:10", "ath04"}});
    EXPECT_EQ(backhaul(), std::vector<std::string>{"025A00000010"});
    scripts.only_scripts(); // not even a shell to run it
    // The node was kept through a command that ran and failed; now the command cannot be started
    // at all, and the node still has to stay.
    run({{disassoc, "02:5a:00:00:00:10", "ath04"}});
    EXPECT_EQ(backhaul(), std::vector<std::string>{"025A00000010"});
}

TEST_F(AssocEvents, FullTableRecordsNobody)
{
    for (int i = 0; i < kClientSlots; ++i) {
        // Seventeen characters and the closing zero.
        char mac[18];
        // The slot index is spread over the last two bytes to keep the addresses distinct: slot
        // 511 is 0x1FF and becomes 00-00-00-00-01-FF, the address used again further down.
        snprintf(mac, sizeof mac, "00-00-00-00-%02X-%02X", i >> 8, i & 0xFF);
        myself_client_list[i] = seeded(mac, "band5");
    }
    // The whole table is kept as text, so the later comparison would also catch an existing client
    // being overwritten to make room.
    std::string before = table_text();
    run({{assoc, "AA-BB-CC-DD-EE-01", "ath0"}});
    EXPECT_NE(logged.find("lanroster: ERR: Can't find an idle client pos.\n"), std::string::npos)
        << logged;
    EXPECT_EQ(table_text(), before);
    // A client already there is still updated.
    run({{assoc, "00-00-00-00-01-FF", "ath0"}});
    // Every slot was seeded with band5, so band2_4 here can only come from the event, which found
    // its entry without needing an idle slot.
    EXPECT_STREQ(myself_client_list[511].connection_type, "band2_4");
}

TEST_F(AssocEvents, OverLongAndOddTextsStayInTheirFields)
{
    // 17 + 183 = 200 characters, of which the mac field keeps the first 17, the length of an
    // ordinary address.
    const std::string long_mac = "AA-BB-CC-DD-EE-01" + std::string(183, 'F');
    const std::string long_if = std::string(200, 'a');
    const std::string marker = root.path("/tmp/ran");
    // The text has both kinds of quote, a semicolon, $( ) and backticks, each followed by a touch
    // of the marker file. If any of it reached a shell as code, the marker would appear.
    const std::string hostile =
        "AA'\"; touch " + marker + " ;$(touch " + marker + ")`touch " + marker + "`";
    // The cut text is the key: a repeated event finds the slot it made, and so does the
    // disassociation.
    run({{assoc, long_mac, "ath0"}, {assoc, long_mac, "ath1"}});
    // One line and not two: the second event cut its address to the same 17 characters, found slot
    // 0 and changed band2_4 to band5.
    EXPECT_EQ(table_text(), "0 AA-BB-CC-DD-EE-01 wireless band5 g0 n0 s0 UNKNOWN UNKNOWN dev "
                            "l000 t0\n");
    run({{disassoc, long_mac, "ath1"}});
    EXPECT_EQ(table_text(), "");

    run({{assoc, "AA-BB-CC-DD-EE-01", long_if}});
    EXPECT_EQ(table_text(), "0 AA-BB-CC-DD-EE-01 wireless UNKNOWN g0 n0 s0 UNKNOWN UNKNOWN dev "
                            "l000 t0\n")
        << "a name in no slot is the main network, outside the band table";
    // The slot was recorded as UNKNOWN, so a disassociation through the same unlisted name frees
    // it.
    run({{disassoc, "AA-BB-CC-DD-EE-01", long_if}});
    EXPECT_EQ(table_text(), "");

    // The first event fills client slot 0. The other two come from backhaul interfaces, so they
    // make the two calls and the single node checked below and leave that slot in use.
    run({{assoc, hostile, "ath0"}, {assoc, hostile, "ath04"}, {disassoc, hostile, "ath13"}});
    EXPECT_EQ(table_text(), "0 " + hostile.substr(0, 17) +
                                " wireless band2_4 g0 n0 s0 UNKNOWN UNKNOWN dev l000 t0\n");
    EXPECT_EQ(sent(), times(kSent, 2)) << "the command line is fixed text";
    // The marker would have been created while the commands ran, so its absence is checked after
    // all three events.
    EXPECT_FALSE(root.exists("/tmp/ran"));
    EXPECT_EQ(backhaul().size(), 1u);

    // Empty texts, as a direct caller might hand them: recorded and freed like any other.
    std::string before = table_text();
    // Slot 0 still holds the client from above, so the empty address goes to slot 1.
    run({{assoc, "", "ath0"}});
    // This has to be checked between the two runs, because the next one begins by freeing this
    // slot.
    EXPECT_EQ(myself_client_list[1].in_use, 1);
    // The empty address is freed from slot 1, and the new client takes that slot with an empty
    // interface name, which gives the UNKNOWN band. The last event then finds no slot in use with
    // an empty address. It must not match the new client, although an UNKNOWN band would let any
    // disassociation through.
    run({{disassoc, "", "ath0"}, {assoc, "AA-BB-CC-DD-EE-02", ""}, {disassoc, "", ""}});
    EXPECT_EQ(table_text(), before + "1 AA-BB-CC-DD-EE-02 wireless UNKNOWN g0 n0 s0 UNKNOWN "
                                     "UNKNOWN dev l000 t0\n");
}

} // namespace
