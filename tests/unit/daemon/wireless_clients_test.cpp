// The one-time reading of the association list into myself_client_list, and the lookup of a
// wireless entry by its exact MAC text.  The platform script is a file of the temporary root
// that leaves the list the test wants.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "common/temp_root.h"
#include "sources/wireless_clients.h"
#include "sources/wireless_ifaces.h"

namespace
{
const char kScript[] = "/usr/sbin/updateassoclist.sh";

// Only these columns differ between the expected stations; the values common to all of them are
// checked in expect_wireless.
struct want_entry {
    const char *mac;
    uint8_t is_guest;
    int8_t network_type;
};

class FillWireless : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(myself_client_list, 0, sizeof myself_client_list);
        strcpy(local_dev_id, "NODE-ID");
    }
    // The table and the device identifier are globals of the daemon, so they are cleared for
    // whatever test runs next in this process.
    void TearDown() override
    {
        memset(myself_client_list, 0, sizeof myself_client_list);
        memset(local_dev_id, 0, sizeof local_dev_id);
    }

    // The script leaves text as /tmp/stalist, over a stale list it replaces.
    void stalist(const std::string &text)
    {
        // The wanted text is staged under another name and becomes the list only when the script
        // runs. That way a test shows that the script was called before the list was opened.
        root.write("/tmp/stalist.next", text);
        root.write(kScript,
                   "cat \"$LANROSTER_ROOT/tmp/stalist.next\" > \"$LANROSTER_ROOT/tmp/stalist\"\n");
        // This older list names a station that no test expects. If the script were not run, or the
        // file were read too early, the station would turn up in the table.
        root.write("/tmp/stalist", "guest 11-11-11-11-11-11\n");
    }

    void fill()
    {
        // The capture is finished before its texts are taken. Both strings are overwritten on each
        // call, so they describe the latest reading only.
        log_capture log;
        fill_wireless_client(myself_client_list, kClientSlots);
        log.finish();
        out = log.out;
        err = log.err;
    }

    void expect_wireless(int slot, const want_entry &w, const char *what)
    {
        const client_entry &e = myself_client_list[slot];
        EXPECT_EQ(e.in_use, 1) << what << " slot " << slot;
        EXPECT_STREQ(e.mac, w.mac) << what << " slot " << slot;
        EXPECT_EQ(e.is_guest, w.is_guest) << what << " slot " << slot;
        EXPECT_EQ(e.network_type, w.network_type) << what << " slot " << slot;
        EXPECT_EQ(e.source_type, 0) << what;
        EXPECT_STREQ(e.wire_type, "wireless") << what;
        EXPECT_STREQ(e.ip, "UNKNOWN") << what;
        EXPECT_STREQ(e.hostname, "UNKNOWN") << what;
        EXPECT_STREQ(e.connection_type, "UNKNOWN") << what;
        EXPECT_STREQ(e.device_id, "NODE-ID") << what;
        // One sum covers eight fields that a new wireless entry leaves at zero. A failure tells
        // that one of them is set, but not which.
        EXPECT_EQ(e.is_online + e.in_neigh + e.is_static + e.signal_level_2g + e.signal_level_5g +
                      e.signal_level_6g + e.client_type + e.disconnect_counter,
                  0)
            << what;
    }

    // Counts each slot once whatever nonzero value in_use holds, over wired and wireless entries
    // alike.
    int used_slots() const
    {
        int n = 0;
        for (const client_entry &e : myself_client_list)
            n += e.in_use ? 1 : 0;
        return n;
    }

    temp_root root;
    std::string out, err;
};
} // namespace

TEST_F(FillWireless, StationsOfTheList)
{
    // The first word picks the network: guest sets both the guest mark and type 1, iot gives type
    // 2 without the mark, and anything else, even an upper-case GUEST, gives type 0. The MAC is
    // the second word, cut at 17 characters, so a trailing "-07" is lost. The last line counts
    // even without a newline at its end.
    struct Case {
        const char *what;
        std::string file;
        std::vector<want_entry> want; // in slots 0, 1, ...
    } cases[] = {
        {"the three modes",
         "guest AA-BB-CC-DD-EE-01\niot AA-BB-CC-DD-EE-02\nhost AA-BB-CC-DD-EE-03\n",
         {{"AA-BB-CC-DD-EE-01", 1, 1}, {"AA-BB-CC-DD-EE-02", 0, 2}, {"AA-BB-CC-DD-EE-03", 0, 0}}},
        {"any other mode word is the main network",
         "GUEST AA-BB-CC-DD-EE-04\nwds AA-BB-CC-DD-EE-05\n",
         {{"AA-BB-CC-DD-EE-04", 0, 0}, {"AA-BB-CC-DD-EE-05", 0, 0}}},
        {"lower case upper-cased, ':' separators kept",
         "host aa:bb:cc:dd:ee:0f\n",
         {{"AA:BB:CC:DD:EE:0F", 0, 0}}},
        {"only a-f are upper-cased", "host zz-bb-cc-dd-ee-ff\n", {{"zz-BB-CC-DD-EE-FF", 0, 0}}},
        {"a MAC word cut to 17 characters",
         "host AA-BB-CC-DD-EE-06-07\n",
         {{"AA-BB-CC-DD-EE-06", 0, 0}}},
        {"tabs, blank lines, a line of one word and trailing words",
         "\tguest\tAA-BB-CC-DD-EE-08 x\n\nhost\n   \nhost AA-BB-CC-DD-EE-09",
         {{"AA-BB-CC-DD-EE-08", 1, 1}, {"AA-BB-CC-DD-EE-09", 0, 0}}},
        {"an empty file", "", {}},
    };
    for (const Case &c : cases) {
        // The cases share one fixture object, so the set-up is repeated by hand. Without it the
        // second case would find the first one's stations in the table and its own would not begin
        // at slot 0.
        SetUp();
        stalist(c.file);
        fill();
        // This check stops the test on a mismatch, since the loop below would otherwise compare
        // slots that were never filled.
        ASSERT_EQ(used_slots(), static_cast<int>(c.want.size())) << c.what << "\n" << out;
        for (size_t i = 0; i < c.want.size(); ++i)
            expect_wireless(static_cast<int>(i), c.want[i], c.what);
        EXPECT_NE(out.find("[fill_wireless_client] fill wireless client list: start\n"),
                  std::string::npos)
            << c.what;
        // The closing message is written when the reading gets through the whole list; a reading
        // ended early by a known station leaves it out.
        EXPECT_NE(out.find("[fill_wireless_client] fill wireless client list: end\n"),
                  std::string::npos)
            << c.what;
        EXPECT_EQ(err, "") << c.what;
    }
}

TEST_F(FillWireless, OneWordLineIsLoggedAndSkipped)
{
    // The first line has a mode but no MAC. It is logged with the address left empty, takes no
    // slot, and does not keep the next line from being read.
    stalist("host\nhost AA-BB-CC-DD-EE-01\n");
    fill();
    EXPECT_NE(out.find("[fill_wireless_client] assoc_mac:  assoc_mode:host\n"), std::string::npos)
        << out;
    EXPECT_EQ(used_slots(), 1);
    EXPECT_STREQ(myself_client_list[0].mac, "AA-BB-CC-DD-EE-01");
}

// A station the table already holds ends the reading: what follows is not read.
TEST_F(FillWireless, StationAlreadyInTheTableEndsTheRead)
{
    // In the first case the second line is lower case and matches only after upper-casing, which
    // shows that the comparison comes later than the conversion. In both cases a last line with a
    // new station follows the repeated one, and its absence from the table proves that the reading
    // stopped.
    struct Case {
        const char *what;
        const char *wired; // a wired entry in slot 0 beforehand, or nullptr
        std::string file;
        std::vector<const char *> macs;
    } cases[] = {
        {"the second line repeats the first",
         nullptr,
         "host AA-BB-CC-DD-EE-01\nguest aa-bb-cc-dd-ee-01\nhost AA-BB-CC-DD-EE-02\n",
         {"AA-BB-CC-DD-EE-01"}},
        {"a station that is also a wired client",
         "AA-BB-CC-DD-EE-03",
         "host AA-BB-CC-DD-EE-04\nhost AA-BB-CC-DD-EE-03\nhost AA-BB-CC-DD-EE-05\n",
         {"AA-BB-CC-DD-EE-03", "AA-BB-CC-DD-EE-04"}},
    };
    for (const Case &c : cases) {
        SetUp();
        // The wired entry takes slot 0, so the first station lands in slot 1. The search for a
        // known address covers wired entries too, and the second station ends the reading there.
        if (c.wired) {
            client_entry &w = myself_client_list[0];
            w.in_use = 1;
            strcpy(w.mac, c.wired);
            strcpy(w.wire_type, "wired");
            strcpy(w.ip, "192.168.1.9");
            strcpy(w.hostname, "desk");
        }
        stalist(c.file);
        fill();
        EXPECT_NE(out.find("[fill_wireless_client] client is already exit\n"), std::string::npos)
            << c.what;
        // Leaving early also skips the closing message, so its absence separates this exit from an
        // ordinary end of the list.
        EXPECT_EQ(out.find("fill wireless client list: end"), std::string::npos) << c.what;
        ASSERT_EQ(used_slots(), static_cast<int>(c.macs.size())) << c.what;
        for (size_t i = 0; i < c.macs.size(); ++i)
            EXPECT_STREQ(myself_client_list[i].mac, c.macs[i]) << c.what;
        // The entry found is left as it was, with its type and host name, and the log shows its
        // slot number and contents.
        if (c.wired) {
            EXPECT_STREQ(myself_client_list[0].wire_type, "wired");
            EXPECT_STREQ(myself_client_list[0].hostname, "desk");
            EXPECT_NE(out.find("idx:0 mac: AA-BB-CC-DD-EE-03 ip(192.168.1.9) hostname: desk "
                               "is_guest: 0 network_type: 0. type: wired is_static: 0\n"),
                      std::string::npos)
                << out;
        }
    }
}

TEST_F(FillWireless, FreeSlotBetweenUsedOnesComesFirst)
{
    // Slots 0 and 2 are taken, so the first station goes into the gap at 1 and the second has to
    // pass over 2 to reach 3.
    for (int i : {0, 2}) {
        myself_client_list[i].in_use = 1;
        snprintf(myself_client_list[i].mac, sizeof myself_client_list[i].mac, "00-00-00-00-00-0%d",
                 i);
    }
    // What a freed slot still holds does not pass to the station that takes it.
    myself_client_list[1].client_type = 5;
    myself_client_list[1].disconnect_counter = 3;
    myself_client_list[1].signal_level_5g = 2;
    stalist("host AA-BB-CC-DD-EE-01\nhost AA-BB-CC-DD-EE-02\n");
    fill();
    EXPECT_STREQ(myself_client_list[1].mac, "AA-BB-CC-DD-EE-01");
    EXPECT_EQ(myself_client_list[1].client_type, 0);
    EXPECT_EQ(myself_client_list[1].disconnect_counter, 0);
    EXPECT_EQ(myself_client_list[1].signal_level_5g, 0);
    EXPECT_STREQ(myself_client_list[3].mac, "AA-BB-CC-DD-EE-02");
    EXPECT_STREQ(myself_client_list[2].mac, "00-00-00-00-00-02");
}

TEST_F(FillWireless, FullTableDropsTheRest)
{
    for (int i = 0; i < kClientSlots; ++i) {
        myself_client_list[i].in_use = 1;
        // Two bytes of the address carry the slot number, so no two entries are the same and none
        // equals the station in the list.
        snprintf(myself_client_list[i].mac, sizeof myself_client_list[i].mac,
                 "02-00-00-00-%02X-%02X", i >> 8, i & 0xff);
    }
    // The whole table is copied so that it can be compared byte by byte: a station without a slot
    // must not alter any entry, not even in part.
    client_entry before[kClientSlots];
    memcpy(before, myself_client_list, sizeof before);
    stalist("host AA-BB-CC-DD-EE-01\n");
    fill();
    // The whole error text is compared, so a second message for the same station would fail the
    // test as well.
    EXPECT_EQ(err, "lanroster: ERR: Can't find an idle client pos.\n");
    EXPECT_EQ(memcmp(before, myself_client_list, sizeof before), 0);

    // Room for one: the second station is dropped.
    memset(&myself_client_list[kClientSlots - 1], 0, sizeof(client_entry));
    // Only the last slot was emptied. The first station fills it without a message, and the single
    // error belongs to the second.
    stalist("host AA-BB-CC-DD-EE-01\nhost AA-BB-CC-DD-EE-02\n");
    fill();
    EXPECT_STREQ(myself_client_list[kClientSlots - 1].mac, "AA-BB-CC-DD-EE-01");
    EXPECT_EQ(err, "lanroster: ERR: Can't find an idle client pos.\n");
}

TEST_F(FillWireless, MissingListAddsNothing)
{
    // The list exists before the reading and the script deletes it. The station written below
    // could reach the table only if the file were read before the script had run.
    root.write(kScript, "rm -f \"$LANROSTER_ROOT/tmp/stalist\"\nexit 1\n");
    root.write("/tmp/stalist", "host AA-BB-CC-DD-EE-01\n");
    fill();
    EXPECT_EQ(err, "lanroster: ERR: open /tmp/stalist error.\n\n");
    EXPECT_EQ(used_slots(), 0);
}

// The rebuild clears the flag before its one call; the reading itself leaves it alone.
TEST_F(FillWireless, PendingFlagIsSetAtStartAndLeftToTheRebuild)
{
    // SetUp does not touch this flag, so the 1 seen here was there before the test began.
    EXPECT_EQ(wireless_fill_pending, 1);
    stalist("host AA-BB-CC-DD-EE-01\n");
    fill();
    EXPECT_EQ(wireless_fill_pending, 1);
}

TEST(FindWireless, ExactMacTextOfAWirelessSlot)
{
    // This test has no fixture, so it empties the table itself before and after.
    memset(myself_client_list, 0, sizeof myself_client_list);
    // The slots are chosen so that each rule decides a case. One address is in slots 3 and 7, and
    // the lower slot wins. Another is wired in 4 and wireless in 6, so 4 is passed over. The type
    // "wirelessX" in slot 9 shows that the whole word has to match, not just its beginning.
    struct Slot {
        int slot;
        uint8_t in_use;
        const char *mac, *wire_type;
    } slots[] = {
        {3, 1, "AA-BB-CC-DD-EE-01", "wireless"}, {4, 1, "AA-BB-CC-DD-EE-02", "wired"},
        {5, 0, "AA-BB-CC-DD-EE-03", "wireless"}, // freed without clearing: still found
        {6, 1, "AA-BB-CC-DD-EE-02", "wireless"}, {7, 1, "AA-BB-CC-DD-EE-01", "wireless"},
        {8, 1, "AA:BB:CC:DD:EE:04", "wireless"}, {9, 1, "AA-BB-CC-DD-EE-05", "wirelessX"},
    };
    for (const Slot &s : slots) {
        client_entry &e = myself_client_list[s.slot];
        e.in_use = s.in_use;
        strcpy(e.mac, s.mac);
        strcpy(e.wire_type, s.wire_type);
    }
    // The text is compared as it stands: letter case, the separator, and one character more or
    // less all lead to -1. An empty or null address gives -1 too, although the unused slots hold
    // empty addresses.
    struct Case {
        const char *mac;
        int want;
    } cases[] = {
        {"AA-BB-CC-DD-EE-01", 3},
        {"AA-BB-CC-DD-EE-02", 6},
        {"AA-BB-CC-DD-EE-03", 5},
        {"aa-bb-cc-dd-ee-01", -1},
        {"AA:BB:CC:DD:EE:01", -1},
        {"AA-BB-CC-DD-EE-04", -1},
        {"AA:BB:CC:DD:EE:04", 8},
        {"AA-BB-CC-DD-EE-05", -1},
        {"AA-BB-CC-DD-EE-01X", -1},
        {"AA-BB-CC-DD-EE-0", -1},
        {"", -1},
        {nullptr, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(client_table_find_wireless(c.mac), c.want) << (c.mac ? c.mac : "null");
    memset(myself_client_list, 0, sizeof myself_client_list);
}
