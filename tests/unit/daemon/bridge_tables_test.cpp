// The bridge readers over brctl listings captured from a real bridge (bridge-utils 1.7), with
// brctl replaced by a script printing them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/bridge_tables.h"
#include "legacy/reader_table.h"
#include "path_scripts.h"
#include "table_alloc_failure.h"
#include "common/temp_root.h"

namespace
{
// br-lan with the ports eth1 (1), ath04 (2), ath01 (3) and ath13 (4); no ath0, no ath14.
const char kShowstp[] = "br-lan\n"
                        " bridge id\t\t8000.025a00000001\n"
                        " designated root\t8000.025a00000001\n"
                        " root port\t\t   0\t\t\tpath cost\t\t   0\n"
                        " max age\t\t  20.00\t\t\tbridge max age\t\t  20.00\n"
                        " hello time\t\t   2.00\t\t\tbridge hello time\t   2.00\n"
                        " forward delay\t\t  15.00\t\t\tbridge forward delay\t  15.00\n"
                        " ageing time\t\t 300.00\n"
                        " hello timer\t\t   0.00\t\t\ttcn timer\t\t   0.00\n"
                        " topology change timer\t   0.00\t\t\tgc timer\t\t   0.07\n"
                        " flags\t\t\t\n"
                        "\n"
                        "\n"
                        "ath01 (3)\n"
                        " port id\t\t8003\t\t\tstate\t\t     forwarding\n"
                        " designated root\t8000.025a00000001\tpath cost\t\t   2\n"
                        " designated bridge\t8000.025a00000001\tmessage age timer\t   0.00\n"
                        " designated port\t8003\t\t\tforward delay timer\t  14.97\n"
                        " designated cost\t   0\t\t\thold timer\t\t   0.00\n"
                        " flags\t\t\t\n"
                        "\n"
                        "ath04 (2)\n"
                        " port id\t\t8002\t\t\tstate\t\t     forwarding\n"
                        " designated root\t8000.025a00000001\tpath cost\t\t   2\n"
                        " designated bridge\t8000.025a00000001\tmessage age timer\t   0.00\n"
                        " designated port\t8002\t\t\tforward delay timer\t  14.97\n"
                        " designated cost\t   0\t\t\thold timer\t\t   0.00\n"
                        " flags\t\t\t\n"
                        "\n"
                        "ath13 (4)\n"
                        " port id\t\t8004\t\t\tstate\t\t     forwarding\n"
                        " designated root\t8000.025a00000001\tpath cost\t\t   2\n"
                        " designated bridge\t8000.025a00000001\tmessage age timer\t   0.00\n"
                        " designated port\t8004\t\t\tforward delay timer\t  14.97\n"
                        " designated cost\t   0\t\t\thold timer\t\t   0.00\n"
                        " flags\t\t\t\n"
                        "\n"
                        "eth1 (1)\n"
                        " port id\t\t8001\t\t\tstate\t\t     forwarding\n"
                        " designated root\t8000.025a00000001\tpath cost\t\t   2\n"
                        " designated bridge\t8000.025a00000001\tmessage age timer\t   0.00\n"
                        " designated port\t8001\t\t\tforward delay timer\t  14.96\n"
                        " designated cost\t   0\t\t\thold timer\t\t   0.00\n"
                        " flags\t\t\t\n"
                        "\n";

// The same bridge's forwarding table: learned entries on ports 2, 1 and 3, and each port's own
// address (local).
const char kShowmacs[] = "port no\tmac addr\t\tis local?\tageing timer\n"
                         "  2\t02:11:22:33:44:55\tno\t\t   0.00\n"
                         "  2\t02:11:22:33:44:56\tno\t\t   0.00\n"
                         "  1\t02:11:22:33:44:66\tno\t\t   0.00\n"
                         "  3\t02:11:22:33:44:77\tno\t\t   0.00\n"
                         "  4\t2a:8b:e7:80:05:ed\tyes\t\t   0.00\n"
                         "  3\t3e:06:55:17:18:17\tyes\t\t   0.00\n"
                         "  1\t92:73:4c:d0:fe:e5\tyes\t\t   0.00\n"
                         "  2\te6:2a:65:51:14:cc\tyes\t\t   0.00\n";

// "brctl showstp br-lan" and "brctl showmacs br-lan" print these, anything else fails.
void fake_brctl(const path_scripts &path, const std::string &showstp, const std::string &showmacs,
                const temp_root &root)
{
    // The file names must equal the brctl subcommands, because the script prints the file named by
    // its first argument: brctl showmacs br-lan prints brctl/showmacs under the root. The root's
    // path is written into the script when it is added, so the root has to outlive the calls.
    root.write("/brctl/showstp", showstp);
    root.write("/brctl/showmacs", showmacs);
    path.add("brctl", "[ \"$2\" = br-lan ] || exit 1\n"
                      "case \"$1\" in showstp|showmacs) cat \"" +
                          root.path("/brctl/") + "$1\" ;; *) exit 1 ;; esac\n");
}

struct unbind_result {
    int count;
    int capacity;
    std::vector<std::string> macs;
};

// Runs the reader on a table of its own. A port of -1 stands for one that is absent, and a small
// initial size lets a test reach growth with few rows.
unbind_result unbind_list(int p0, int p1, int initial = kUnbindListInitial)
{
    reader_table<unbind_entry> list;
    EXPECT_TRUE(list.allocate(initial));
    unbind_result r;
    r.count = get_unbind_list(list.table(), list.capacity(), p0, p1);
    // Read after the call, because the reader receives the capacity's address and changes it when
    // the table grows.
    r.capacity = list.size();
    for (int i = 0; i < r.count; ++i)
        r.macs.push_back(list[i].mac);
    return r;
}

TEST(BridgePort, FromTheStpListing)
{
    temp_root root;
    path_scripts path(root);
    fake_brctl(path, kShowstp, kShowmacs, root);
    // A name has to match the whole port name at the start of a block. The text " port" begins
    // detail lines such as " port id" and must not pass for a port.
    struct Case {
        const char *ifname;
        int want;
    } cases[] = {
        {"ath04", 2}, {"ath01", 3},  {"eth1", 1},    {"ath13", 4}, {"ath14", -1}, // not a member
        {"ath0", -1}, // a prefix of ath01 and ath04, not a member itself
        {"ath", -1},  {"eth", -1},   {"br-lan", -1}, // the bridge's own header line
        {"", -1},     {" port", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get_bridge_port(c.ifname), c.want) << c.ifname;
    EXPECT_EQ(get_bridge_port(nullptr), -1);
}

TEST(BridgePort, MalformedBlocks)
{
    // The port number must be decimal digits in parentheses after the name and a blank or tab. A
    // sign, a missing parenthesis or a value beyond a 32-bit int, such as 99999999999, gives -1
    // and not a wrapped or partial number.
    struct Case {
        const char *listing;
        int want;
    } cases[] = {
        {"ath04 (17)\n", 17},
        {"ath04\t(5)\n", 5},
        {"ath04 (x)\nath04 (6)\n", -1}, // the first line naming the port decides
        {"ath04 3\n", -1},
        {"ath04 (-3)\n", -1},
        {"ath04 (99999999999)\n", -1},
        {"ath04\n", -1},
        {"", -1},
    };
    for (const Case &c : cases) {
        temp_root root;
        path_scripts path(root);
        fake_brctl(path, c.listing, "", root);
        EXPECT_EQ(get_bridge_port("ath04"), c.want) << c.listing;
    }
}

TEST(UnbindList, LearnedAddressesOfThePorts)
{
    temp_root root;
    path_scripts path(root);
    fake_brctl(path, kShowstp, kShowmacs, root);
    using macs = std::vector<std::string>;
    // Records follow the order of the listing, not of the arguments, so 2,3 and 3,2 give the same
    // list. Each row is compared with both ports, so asking for port 2 twice yields its two
    // learned addresses twice each, side by side. Rows marked yes are left out, which empties the
    // list for port 4.
    struct Case {
        int p0, p1;
        macs want;
    } cases[] = {
        {2, -1, {"02:11:22:33:44:55", "02:11:22:33:44:56"}}, // ath14 absent
        {2, 3, {"02:11:22:33:44:55", "02:11:22:33:44:56", "02:11:22:33:44:77"}},
        {3, 2, {"02:11:22:33:44:55", "02:11:22:33:44:56", "02:11:22:33:44:77"}},
        {2,
         2,
         {"02:11:22:33:44:55", "02:11:22:33:44:55", "02:11:22:33:44:56", "02:11:22:33:44:56"}},
        {4, -1, {}}, // only the port's own address
        {-1, -1, {}},
    };
    for (const Case &c : cases) {
        unbind_result r = unbind_list(c.p0, c.p1);
        EXPECT_EQ(r.count, static_cast<int>(c.want.size())) << c.p0 << "," << c.p1;
        EXPECT_EQ(r.macs, c.want) << c.p0 << "," << c.p1;
    }
}

TEST(UnbindList, GrowsBy64)
{
    std::string listing = "port no\tmac addr\t\tis local?\tageing timer\n";
    char line[64];
    for (int i = 0; i < 128; ++i) {
        snprintf(line, sizeof line, "  2\t02:00:00:00:%02x:%02x\tno\t\t 12.34\n", i >> 8, i & 0xff);
        listing += line;
    }
    temp_root root;
    path_scripts path(root);
    fake_brctl(path, kShowstp, listing, root);
    unbind_result r = unbind_list(2, -1);
    EXPECT_EQ(r.count, 128);
    // A spare record follows the last, so 128 rows need 129 records; in steps of 64 that makes
    // 192, while 128 would hold just the rows.
    EXPECT_EQ(r.capacity, 192);
    ASSERT_EQ(r.macs.size(), 128u);
    EXPECT_EQ(r.macs.back(), "02:00:00:00:00:7f");
}

// A listing that cannot be had is an empty list: brctl missing, or failing.
TEST(UnbindList, NoListing)
{
    {
        temp_root root;
        path_scripts path(root);
        path.add("brctl", "echo 'bridge br-lan does not exist!' >&2\nexit 1\n");
        // No listing is not an error for the list, which is empty with count 0 and not negative;
        // the port lookup has no port to give and returns -1.
        EXPECT_EQ(unbind_list(2, 3).count, 0);
        EXPECT_EQ(get_bridge_port("ath04"), -1);
    }
    // The inner block has ended, so the first root and its scripts are gone before this second set
    // is made.
    temp_root root;
    path_scripts path(root);
    path.only_scripts(); // no brctl anywhere
    EXPECT_EQ(unbind_list(2, 3).count, 0);
    EXPECT_EQ(get_bridge_port("ath04"), -1);
}

TEST(UnbindList, HostileListing)
{
    std::string listing =
        "port no\tmac addr\t\tis local?\tageing timer " + std::string(1 << 20, 'h') + "\n";
    // The address is cut to 17 characters and the row is still listed, although its no stands a
    // megabyte further on.
    listing += "  2\t02:11:22:33:44:55" + std::string(1 << 20, 'f') + "\tno\t\t0.00\n";
    listing += std::string(1 << 20, ' ') + "2 02:11:22:33:44:57 no\n";
    listing += "  2\n";                        // no address
    listing += "  x\t02:11:22:33:44:58\tno\n"; // no port
    // The flag yesno is not taken as no: this address is left out.
    listing += "  2\t02:11:22:33:44:59\tyesno\n";
    // The explicit length of 26 keeps the embedded NUL and the text after it; a plain pointer
    // would end the string at the address. The address before the NUL is still listed.
    listing += std::string("  2\t02:11:22:33:44:60\0\tno\n", 26);
    // No newline ends the listing, and its last row must still be read.
    listing += "  2\t02:11:22:33:44:61\tno\t\t   0.00";
    temp_root root;
    path_scripts path(root);
    fake_brctl(path, kShowstp, listing, root);
    unbind_result r = unbind_list(2, -1);
    // Of the seven rows after the header three remain: the cut address, the one before the NUL and
    // the unterminated last row.
    EXPECT_EQ(r.macs, (std::vector<std::string>{"02:11:22:33:44:55", "02:11:22:33:44:60",
                                                "02:11:22:33:44:61"}));
}

TEST(UnbindList, GrowthFailure)
{
    temp_root root;
    path_scripts path(root);
    fake_brctl(path, kShowstp, kShowmacs, root);
    // Made before the call, so it covers the growth; the table's first allocation in unbind_list
    // runs under it too and is expected to succeed.
    table_alloc_failure no_growth;
    testing::internal::CaptureStderr();
    // Port 2 has two learned addresses and the table starts with two records, so the need for a
    // spare one forces a growth, which fails with -2.
    unbind_result r = unbind_list(2, -1, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.count, -2);
    EXPECT_EQ(err, "lanroster: ERR: lanroster: out of memory!\n");
}

TEST(UnbindCheck, WholeAddressOnly)
{
    unbind_entry list[3] = {{"02:11:22:33:44:55"}, {"02:11:22:33:44:56"}, {"aa:bb:cc:dd:ee:ff"}};
    // The six bytes are matched against the stored text in full, and the count bounds the search:
    // with 2, the third entry is not found though it is in the array. Zero and negative counts
    // find nothing.
    struct Case {
        uint8_t mac[6];
        int count;
        int want;
    } cases[] = {
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 3, 1},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x56}, 3, 1},
        {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, 3, 1},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x57}, 3, 0}, // first octets equal, last differ
        {{0x02, 0x11, 0x22, 0x33, 0x45, 0x55}, 3, 0},
        {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, 2, 0}, // past the count
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, -1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(check_unbind_client_mac(c.mac, list, c.count), c.want) << c.count;
    // The count is positive here, so the null list itself has to be noticed before any entry is
    // read.
    EXPECT_EQ(check_unbind_client_mac(cases[0].mac, nullptr, 3), 0);
}

} // namespace
