// The DHCP hook's file completing a table, and the node's mesh level.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/text_copy.h"
#include "check/state_files.h"
#include "common/temp_root.h"
#include "log/log.h"

namespace
{
client_entry g_table[kClientSlots];

void put(int slot, const char *mac)
{
    g_table[slot].in_use = 1;
    copy_text_bounded(g_table[slot].mac, mac);
    copy_text_bounded(g_table[slot].ip, "UNKNOWN");
    copy_text_bounded(g_table[slot].hostname, "UNKNOWN");
}

class DhcpHook : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(g_table, 0, sizeof g_table);
        put(0, "02-AA-00-00-00-01");
        put(3, "02-AA-00-00-00-02");
        put(7, "02-aa-00-00-00-03");
        g_table[9].in_use = 0;
        copy_text_bounded(g_table[9].mac, "02-AA-00-00-00-04"); // a free slot's stale data
    }
    std::string fill()
    {
        testing::internal::CaptureStderr();
        fill_ip_hostname_by_dhcp_hook(g_table);
        return testing::internal::GetCapturedStderr();
    }
    temp_root root;
};

TEST_F(DhcpHook, FillsTheClientsItNames)
{
    root.write("/tmp/dhcp_hook.file",
               "[{\"mac\":\"02-AA-00-00-00-01\",\"ip\":\"192.168.1.20\",\"hostname\":\"laptop\","
               "\"client_type\":259},"
               "{\"mac\":\"02-AA-00-00-00-02\",\"ip\":\"192.168.1.21\"},"
               "{\"mac\":\"02-AA-00-00-00-02\",\"ip\":\"192.168.1.22\",\"hostname\":"
               "\"a-name-longer-than-thirty-one-characters\"},"
               "{\"mac\":\"02-AA-00-00-00-03\",\"ip\":\"192.168.1.23\",\"hostname\":\"upper\"},"
               "{\"mac\":\"02-AA-00-00-00-04\",\"ip\":\"192.168.1.24\",\"hostname\":\"free\"}]");
    std::string err = fill();
    EXPECT_STREQ(g_table[0].ip, "192.168.1.20");
    EXPECT_STREQ(g_table[0].hostname, "laptop");
    EXPECT_EQ(g_table[0].client_type, 3) << "the low 8 bits";
    EXPECT_EQ(g_table[0].is_static, 0);
    EXPECT_STREQ(g_table[3].ip, "192.168.1.22");
    EXPECT_STREQ(g_table[3].hostname, "a-name-longer-than-thirty-one-c");
    EXPECT_EQ(g_table[3].client_type, 0) << "no client_type member";
    // Case counts: the lower-case slot finds nothing and is static.
    EXPECT_STREQ(g_table[7].ip, "UNKNOWN");
    EXPECT_EQ(g_table[7].is_static, 1);
    for (int i : {0, 3, 7})
        EXPECT_EQ(g_table[i].is_online, 1) << i;
    EXPECT_EQ(g_table[9].is_online, 0) << "free slots are left alone";
    // The element without a host name is reported once for each in-use slot that walks past it.
    const std::string line = "lanroster: ERR: key 'mac' or 'ipaddr' or 'name' doesn't exist in "
                             "client.\n";
    EXPECT_EQ(err, line + line);
}

TEST_F(DhcpHook, MissingUnreadableAndOddFiles)
{
    // No file: every client is static and online.
    EXPECT_EQ(fill(), "");
    for (int i : {0, 3, 7}) {
        EXPECT_EQ(g_table[i].is_static, 1);
        EXPECT_EQ(g_table[i].is_online, 1);
    }
    struct Case {
        std::string text;
        std::string err;
        int is_static; // of slot 0 afterwards
    } cases[] = {
        {"garbage", "lanroster: ERR: re_client_list is NULL ptr.\n", 0},
        {"{\"mac\":\"02-AA-00-00-00-01\"}", "", 1}, // not an array: empty
        {std::string(70000, '['), "lanroster: ERR: re_client_list is NULL ptr.\n", 0},
        // Past the first 65,536 bytes nothing is read: the text is cut, so it does not parse.
        {"[" + std::string(70000, ' ') + "]", "lanroster: ERR: re_client_list is NULL ptr.\n", 0},
    };
    for (const Case &c : cases) {
        memset(g_table, 0, sizeof g_table);
        put(0, "02-AA-00-00-00-01");
        root.write("/tmp/dhcp_hook.file", c.text);
        EXPECT_EQ(fill(), c.err) << c.text.substr(0, 40);
        EXPECT_EQ(g_table[0].is_static, c.is_static) << c.text.substr(0, 40);
    }
}

TEST(WorkModeLevel, FromTheFile)
{
    temp_root root;
    EXPECT_EQ(work_mode_level(), 0) << "no file";
    struct Case {
        const char *text;
        int want;
    } cases[] = {{"{\"level\":2}", 2},
                 {"{\"mode\":\"RE\"}", 0},
                 {"[1]", 0},
                 {"nonsense", 0},
                 {"{\"level\":\"3\"}", 3}};
    for (const Case &c : cases) {
        root.write("/tmp/work_mode", c.text);
        EXPECT_EQ(work_mode_level(), c.want) << c.text;
    }
}
} // namespace
