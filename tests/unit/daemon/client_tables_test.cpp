// The 512-slot client tables: free slots, MAC lookups, the full-table rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "clients/client_index.h"
#include "core/mac_index.h"

namespace
{
// Checks the slot search and MAC lookup that scan a client table, then holds the prebuilt indexes
// to the same answer, the lowest matching entry. with_mac makes zeroed records marked in use,
// which the tests place in chosen slots and can free by clearing in_use, leaving the old text
// behind. An index has to be filled before it is asked: client_mac_index_build reads the finished
// table, while mac_index takes add calls followed by seal.
client_entry with_mac(const char *mac)
{
    client_entry e{};
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    return e;
}

class ClientTables : public ::testing::Test
{
  protected:
    void SetUp() override { memset(table, 0, sizeof table); }
    client_entry table[kClientSlots];
};

TEST_F(ClientTables, LowestFreeSlotFirstAndNoneWhenFull)
{
    EXPECT_EQ(client_table_find_free(table, kClientSlots), 0);
    for (int i = 0; i < kClientSlots; ++i)
        table[i].in_use = 1;
    EXPECT_EQ(client_table_find_free(table, kClientSlots), -1) << "the 513th client has no slot";
    // Slot 200 is freed before slot 7, so the answer 7 shows that position decides and not the
    // order of freeing.
    table[200].in_use = 0;
    table[7].in_use = 0;
    EXPECT_EQ(client_table_find_free(table, kClientSlots), 7) << "a hole is reused first";
    EXPECT_EQ(client_table_find_free(table, 7), -1) << "only the first n slots count";
}

TEST_F(ClientTables, MacTextIsComparedByteForByte)
{
    // One address written three ways gives three separate clients, since nothing is normalised
    // before the comparison.
    table[3] = with_mac("00-1A-2B-3C-4D-5E");
    table[5] = with_mac("00:1A:2B:3C:4D:5E");
    table[9] = with_mac("00-1a-2b-3c-4d-5e");
    table[11] = with_mac("AA-BB-CC-DD-EE-FF");
    table[11].in_use = 0; // stale data in a free slot
    struct Case {
        const char *mac;
        int want;
    } cases[] = {
        {"00-1A-2B-3C-4D-5E", 3},  {"00:1A:2B:3C:4D:5E", 5},  {"00-1a-2b-3c-4d-5e", 9},
        {"AA-BB-CC-DD-EE-FF", -1}, {"00-1A-2B-3C-4D-5F", -1},
    };
    for (const Case &c : cases) {
        client_entry probe = with_mac(c.mac);
        EXPECT_EQ(client_table_find_mac(&probe, table), c.want) << c.mac;
    }
}

TEST_F(ClientTables, IndexGivesTheSlotOfTheLinearScan)
{
    // Duplicates (the lowest slot wins), near neighbours in sort order, other separators and
    // case, a free slot's stale data, a text filling the whole field, and a full table's end.
    const char *macs[] = {
        "00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-5D", "00:1A:2B:3C:4D:5E",    "00-1a-2b-3c-4d-5e",
        "00-1A-2B-3C-4D-5E", "FF-FF-FF-FF-FF-FF", "00-1A-2B-3C-4D-5E-77", ""};
    for (int i = 0; i < kClientSlots; ++i) {
        // 7 and 8 share no factor, so eight slots in a row receive each text once.
        // 00-1A-2B-3C-4D-5D is macs[1], first met at slot 7 (49 % 8 = 1); that slot is not online,
        // so the online index must give slot 15.
        table[i] = with_mac(macs[(i * 7) % 8]);
        table[i].is_online = i % 3 == 0;
    }
    table[0].in_use = 0;
    memset(table[kClientSlots - 1].mac, 'A', sizeof table[0].mac); // no terminator
    const char *probes[] = {"00-1A-2B-3C-4D-5E",
                            "00-1A-2B-3C-4D-5D",
                            "00:1A:2B:3C:4D:5E",
                            "00-1a-2b-3c-4d-5e",
                            "FF-FF-FF-FF-FF-FF",
                            "00-1A-2B-3C-4D-5E-77",
                            "",
                            "00-1A-2B-3C-4D-5",
                            "AAAAAAAAAAAAAAAAAA",
                            "11-22-33-44-55-66"};
    client_mac_index all, online;
    client_mac_index_build(&all, table, nullptr);
    client_mac_index_build(&online, table, [](const client_entry &e) { return e.is_online != 0; });
    for (const char *mac : probes) {
        client_entry probe{};
        // strncpy adds no terminator when the text fills the field, so a probe can equal the
        // unterminated text in the last slot.
        strncpy(probe.mac, mac, sizeof probe.mac);
        EXPECT_EQ(client_mac_index_find(&all, probe.mac), client_table_find_mac(&probe, table))
            << mac;
        int want = -1;
        for (int i = 0; i < kClientSlots && want < 0; ++i)
            if (table[i].in_use && table[i].is_online &&
                strncmp(table[i].mac, probe.mac, sizeof probe.mac) == 0)
                want = i;
        EXPECT_EQ(client_mac_index_find(&online, probe.mac), want) << mac;
    }
}

TEST(MacIndex, GivesTheFirstEntryInListOrder)
{
    const uint8_t a[6] = {0, 1, 2, 3, 4, 5}, b[6] = {0, 1, 2, 3, 4, 6}, c[6] = {255, 0, 0, 0, 0, 0};
    int items[5] = {};
    // The values are addresses into items, so the result tells which of two equal keys was found:
    // b was added with items[0] and items[2] and must give the first.
    mac_index ix;
    ix.add(b, &items[0]);
    ix.add(a, &items[1]);
    ix.add(b, &items[2]); // a later duplicate is never the answer
    ix.add(c, &items[3]);
    ix.add(a, &items[4]);
    ix.seal();
    EXPECT_EQ(ix.find(a), &items[1]);
    EXPECT_EQ(ix.find(b), &items[0]);
    EXPECT_EQ(ix.find(c), &items[3]);
    const uint8_t none[6] = {0, 1, 2, 3, 4, 7};
    EXPECT_EQ(ix.find(none), nullptr);
    ix.clear();
    ix.seal();
    EXPECT_EQ(ix.find(a), nullptr) << "an empty list finds nothing";
}

TEST_F(ClientTables, TextFieldsAreCutToTheirWidth)
{
    client_entry e{};
    // Forty characters go in; 31 stay, followed by the terminator.
    copy_text_bounded(e.hostname, "0123456789012345678901234567890123456789");
    EXPECT_EQ(strlen(e.hostname), 31u);
    EXPECT_STREQ(e.hostname, "0123456789012345678901234567890");
}
} // namespace

// Copying and clearing touch only the slots in use, yet leave the table byte for byte as a
// copy or a clear of all 512 slots would: a slot past the source's last client is emptied in the
// target, and a free slot's leftovers (in_use 0, other fields set) are copied like any other.
TEST(ClientTableCopy, LeavesWhatACopyOfTheWholeTableLeaves)
{
    struct Case {
        const char *what;
        std::vector<int> from_slots, to_slots;
        int leftover; // a free slot of from that still holds a former client's fields, or -1
        bool full;    // every slot of both tables in use first
    } cases[] = {
        {"into an empty table", {0, 1, 2}, {}, -1, false},
        {"a table that shrinks", {0, 3}, {0, 1, 2, 3, 100, 511}, -1, false},
        {"a table that grows", {0, 1, 200, 511}, {5}, -1, false},
        {"from an empty table", {}, {7, 300}, -1, false},
        {"a hole's leftovers past the last client", {0, 1}, {0, 1, 2, 3, 4, 5}, 40, false},
        {"full tables", {}, {}, -1, true},
    };
    auto fill = [](client_entry *t, const std::vector<int> &slots, char tag) {
        for (int s : slots) {
            char mac[18];
            snprintf(mac, sizeof mac, "02-00-00-%c%c-%02X-%02X", tag, tag, s / 256, s % 256);
            t[s] = with_mac(mac);
        }
    };
    auto from = std::make_unique<client_entry[]>(kClientSlots);
    auto to = std::make_unique<client_entry[]>(kClientSlots);
    for (const Case &c : cases) {
        memset(from.get(), 0, sizeof(client_entry) * kClientSlots);
        memset(to.get(), 0, sizeof(client_entry) * kClientSlots);
        if (c.full) {
            for (int i = 0; i < kClientSlots; ++i) {
                fill(from.get(), {i}, 'A');
                fill(to.get(), {i}, 'B');
            }
        }
        fill(from.get(), c.from_slots, 'A');
        fill(to.get(), c.to_slots, 'B');
        if (c.leftover >= 0) {
            fill(from.get(), {c.leftover}, 'A');
            from[c.leftover].in_use = 0;
            from[c.leftover].disconnect_counter = 9;
        }
        client_table_copy(to.get(), from.get());
        EXPECT_EQ(memcmp(to.get(), from.get(), sizeof(client_entry) * kClientSlots), 0) << c.what;
        EXPECT_EQ(client_table_extent(to.get()), client_table_extent(from.get())) << c.what;
        client_table_clear(to.get());
        EXPECT_EQ(client_table_extent(to.get()), 0) << c.what;
        static const client_entry zero{};
        for (int i = 0; i < kClientSlots; ++i)
            ASSERT_EQ(memcmp(&to[i], &zero, sizeof zero), 0) << c.what << ", slot " << i;
    }
}

TEST(ClientTableCopy, ExtentIsOnePastTheLastSlotWithAnyByteSet)
{
    auto t = std::make_unique<client_entry[]>(kClientSlots);
    memset(t.get(), 0, sizeof(client_entry) * kClientSlots);
    EXPECT_EQ(client_table_extent(t.get()), 0);
    t[3].in_use = 1;
    EXPECT_EQ(client_table_extent(t.get()), 4);
    t[3].in_use = 0;
    t[300].device_id[127] = 'x'; // a free slot's leftover counts: it is copied as it is
    EXPECT_EQ(client_table_extent(t.get()), 301);
    t[kClientSlots - 1].signal_level_6g = 1;
    EXPECT_EQ(client_table_extent(t.get()), kClientSlots);
}
