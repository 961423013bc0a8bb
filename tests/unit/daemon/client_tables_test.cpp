// The 512-slot client tables: free slots, MAC lookups, the full-table rule.
#include <gtest/gtest.h>

#include <cstring>

#include "base/text_copy.h"
#include "clients/client_entry.h"

namespace
{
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
    table[200].in_use = 0;
    table[7].in_use = 0;
    EXPECT_EQ(client_table_find_free(table, kClientSlots), 7) << "a hole is reused first";
    EXPECT_EQ(client_table_find_free(table, 7), -1) << "only the first n slots count";
}

TEST_F(ClientTables, MacTextIsComparedByteForByte)
{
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

TEST_F(ClientTables, TextFieldsAreCutToTheirWidth)
{
    client_entry e{};
    copy_text_bounded(e.hostname, "0123456789012345678901234567890123456789");
    EXPECT_EQ(strlen(e.hostname), 31u);
    EXPECT_STREQ(e.hostname, "0123456789012345678901234567890");
}
} // namespace
