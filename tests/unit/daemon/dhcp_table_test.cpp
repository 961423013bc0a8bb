// The lease table read from a real lease file in a temporary root, and the lookup over it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy/dhcp_table.h"
#include "legacy/reader_table.h"
#include "log/log.h"
#include "table_alloc_failure.h"
#include "common/temp_root.h"

namespace
{
// The path is written as the daemon sees it. The temporary root is put in front of it when the
// file is created.
const char kLeases[] = "/tmp/udhcpd_br-lan.leases";

// The expected fields of one record. Rows that yield no record leave it empty, and the loop skips
// the comparison for them.
struct lease_want {
    uint8_t mac[6];
    const char *name;
    const char *ip;
    uint8_t client_type;
};

// count is the raw return value and may be negative, in which case records stays empty. capacity
// is taken after the read, so growth of the table shows in it.
struct read_result {
    int count;
    int capacity;
    std::vector<dhcp_lease> records;
    std::string err;
};

// Builds a root and a table for this one call and copies the records out, so the result stays
// valid after both are gone.
read_result read_leases(const std::string &file_text, int initial = kDhcpTableInitial)
{
    temp_root root;
    root.write(kLeases, file_text);
    reader_table<dhcp_lease> table;
    // This is EXPECT and not ASSERT because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(table.allocate(initial));
    // The capture starts after the allocation, so err holds what was written during the read
    // alone.
    testing::internal::CaptureStderr();
    read_result r;
    r.count = get_dhcp_table(table.table(), table.capacity());
    r.err = testing::internal::GetCapturedStderr();
    r.capacity = table.size();
    // A negative count fails the loop condition at once, so an error return copies nothing.
    for (int i = 0; i < r.count; ++i)
        r.records.push_back(table[i]);
    return r;
}

std::string lease_line(int i)
{
    char line[96];
    snprintf(line, sizeof line, "1700000000 02:00:00:00:%02x:%02x 192.168.1.%d host%d *\n",
             (i >> 8) & 0xff, i & 0xff, i % 250 + 2, i);
    return line;
}

// Counts the tag, not line ends, so other messages in the text do not matter. The search goes on
// one character after each hit.
size_t error_lines(const std::string &err)
{
    size_t n = 0;
    for (size_t p = err.find("[ERROR LINE]"); p != std::string::npos;
         p = err.find("[ERROR LINE]", p + 1))
        ++n;
    return n;
}

// A line is accepted with a plain or a quoted name. Only quoted rows here carry a client type
// after the DUID; values such as 9 or "a" are read as 0 without the line being rejected.
TEST(DhcpTable, LineForms)
{
    // 40 characters is longer than the 31 that both name rows expect to be kept, so each form has
    // to cut it.
    const std::string long_name(40, 'n');
    struct Case {
        const char *what;
        std::string line;
        bool record;
        // Text that is too long is cut, not refused: "2001:db8:1:2:3:4:5:6" keeps its first 15
        // characters, "2001:db8:1:2:3:", and the lease still counts.
        lease_want want;
    } cases[] = {
        {"plain",
         "1700000000 00:11:22:33:44:55 192.168.1.20 laptop 01:00:11:22:33:44:55\n",
         true,
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, "laptop", "192.168.1.20", 0}},
        {"quoted name with spaces, type 3",
         "1700000000 00:11:22:33:44:66 192.168.1.21 \"my phone x\" 01:00:11:22:33:44:66 3\n",
         true,
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x66}, "my phone x", "192.168.1.21", 3}},
        {"quoted, type 7",
         "5 00:11:22:33:44:67 192.168.1.22 \"tv\" * 7\n",
         true,
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x67}, "tv", "192.168.1.22", 7}},
        {"quoted, type 9 counts as 0",
         "5 00:11:22:33:44:68 192.168.1.23 \"cam\" * 9\n",
         true,
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x68}, "cam", "192.168.1.23", 0}},
        {"quoted, a letter for the type counts as 0",
         "5 00:11:22:33:44:69 192.168.1.24 \"pad\" * a\n",
         true,
         {{0x00, 0x11, 0x22, 0x33, 0x44, 0x69}, "pad", "192.168.1.24", 0}},
        {"quoted, empty name (what the DHCP server writes for a client without one)",
         "0 aa:bb:cc:dd:ee:01 192.168.1.50 \"\" * 0\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}, "", "192.168.1.50", 0}},
        {"quoted, no client type after the DUID",
         "5 aa:bb:cc:dd:ee:02 192.168.1.51 \"nas\" 01:aa\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02}, "nas", "192.168.1.51", 0}},
        {"quoted, the line ends at the closing quote, without a line end",
         "5 aa:bb:cc:dd:ee:03 192.168.1.52 \"x\"",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03}, "x", "192.168.1.52", 0}},
        {"upper-case dashed MAC",
         "9 00-1A-2B-03-04-05 10.0.0.5 printer 01\n",
         true,
         {{0x00, 0x1a, 0x2b, 0x03, 0x04, 0x05}, "printer", "10.0.0.5", 0}},
        {"plain without a DUID",
         "9 aa:bb:cc:dd:ee:04 10.0.0.6 nodeid\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x04}, "nodeid", "10.0.0.6", 0}},
        {"plain with only timestamp, MAC and address",
         "9 aa:bb:cc:dd:ee:05 10.0.0.7\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x05}, "", "10.0.0.7", 0}},
        {"plain name cut to 31",
         "9 aa:bb:cc:dd:ee:06 10.0.0.8 " + long_name + " *\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x06}, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "10.0.0.8", 0}},
        {"quoted name cut to 31",
         "9 aa:bb:cc:dd:ee:07 10.0.0.9 \"" + long_name + "\" * 2\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x07}, "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn", "10.0.0.9", 2}},
        {"address text cut to 15, MAC octets past the sixth ignored",
         "9 aa:bb:cc:dd:ee:08:99:77 2001:db8:1:2:3:4:5:6 v6 *\n",
         true,
         {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x08}, "v6", "2001:db8:1:2:3:", 0}},
        {"timestamp and MAC only", "1700000000 00:11:22:33:44:55\n", false, {}},
        {"timestamp -1", "-1 00:11:22:33:44:55 192.168.1.20 x *\n", false, {}},
        {"no timestamp", "lease 00:11:22:33:44:55 192.168.1.20 x *\n", false, {}},
        {"quoted, fewer than three fields before the name",
         "5 aa:bb:cc:dd:ee:09 \"name\" * 1\n",
         false,
         {}},
        {"empty line", "\n", false, {}},
    };
    for (const Case &c : cases) {
        read_result r = read_leases(c.line);
        // Fatal on purpose, since records[0] is read below and does not exist if the count is
        // wrong.
        ASSERT_EQ(r.count, c.record ? 1 : 0) << c.what << "\n" << r.err;
        // A line gives either a record or exactly one error line, never both and never neither.
        EXPECT_EQ(error_lines(r.err), c.record ? 0u : 1u) << c.what << "\n" << r.err;
        if (!c.record)
            continue;
        const dhcp_lease &got = r.records[0];
        // The MAC is six raw bytes that may contain zero, as in 00:11:22:33:44:55, so a string
        // comparison would stop too early.
        EXPECT_EQ(memcmp(got.mac, c.want.mac, 6), 0) << c.what;
        EXPECT_STREQ(got.name, c.want.name) << c.what;
        EXPECT_STREQ(got.ip, c.want.ip) << c.what;
        EXPECT_EQ(got.client_type, c.want.client_type) << c.what;
    }
}

// Two fields could be read, so fscanf_num is 2 and the other three are printed empty. The whole
// text is compared, spacing included.
TEST(DhcpTable, ErrorLineNamesTheFieldsRead)
{
    read_result r = read_leases("1700000000 00:11:22:33:44:55\n");
    EXPECT_EQ(r.err, "lanroster: ERR: [ERROR LINE] fscanf_num:2 dhcp_ts:1700000000  "
                     "dhcp_mac:00:11:22:33:44:55  dhcp_ip: dhcp_name: dhcp_duid:\n");
}

// The bad line is skipped and reading goes on after it. The MAC ending in 01 appears twice and
// both records stay in file order, which matters because the lookup takes the first match.
TEST(DhcpTable, KeepsFileOrderAndDuplicates)
{
    read_result r = read_leases("1 aa:bb:cc:dd:ee:01 192.168.1.2 first *\n"
                                "bad line\n"
                                "2 aa:bb:cc:dd:ee:02 192.168.1.3 \"two\" * 1\n"
                                "3 aa:bb:cc:dd:ee:01 192.168.1.4 again *\n");
    ASSERT_EQ(r.count, 3);
    EXPECT_STREQ(r.records[0].name, "first");
    EXPECT_STREQ(r.records[1].name, "two");
    EXPECT_STREQ(r.records[2].name, "again");
    EXPECT_EQ(error_lines(r.err), 1u);
}

// One spare record always follows the last: the table grows when a store fills it.
TEST(DhcpTable, GrowsBy64WhenAStoreFillsTheTable)
{
    // With 63 leases one of the 64 places is still free. The 64th store fills the table and makes
    // it 128 although no 65th lease follows, and in the same way 128 leases give 192.
    struct Case {
        int leases;
        int capacity;
    } cases[] = {{0, 64}, {63, 64}, {64, 128}, {127, 128}, {128, 192}, {192, 256}};
    for (const Case &c : cases) {
        std::string text;
        for (int i = 0; i < c.leases; ++i)
            text += lease_line(i);
        read_result r = read_leases(text);
        EXPECT_EQ(r.count, c.leases);
        EXPECT_EQ(r.capacity, c.capacity) << c.leases << " leases";
        // Stops the test if records are missing, because back() below needs at least one.
        ASSERT_EQ(static_cast<int>(r.records.size()), c.leases);
        if (c.leases > 0) {
            // The last name shows that the records survived each growth and that none was dropped:
            // 128 leases must end with host127.
            EXPECT_EQ(std::string(r.records.back().name), "host" + std::to_string(c.leases - 1));
        }
    }
}

// A lease file that is not there gives 0 leases and a note, not a failure code.
TEST(DhcpTable, MissingFileIsAnEmptyTable)
{
    temp_root root;
    reader_table<dhcp_lease> table;
    ASSERT_TRUE(table.allocate(kDhcpTableInitial));
    // The level is a global, so it is raised for this one call and put back before the
    // expectations run.
    int saved = g_log_level;
    g_log_level = 5;
    // The note goes to standard output, unlike the error lines, which the other tests capture from
    // standard error.
    testing::internal::CaptureStdout();
    int n = get_dhcp_table(table.table(), table.capacity());
    std::string out = testing::internal::GetCapturedStdout();
    g_log_level = saved;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out, "lanroster: NOTE: lanroster: open /tmp/udhcpd_br-lan.leases error.\n");
}

// Garbage, binary bytes and one line of a megabyte: no crash, nothing read past a field, and
// the long line stays one line (its tail does not turn into leases of its own).
TEST(DhcpTable, HostileInput)
{
    std::string huge_tail(1 << 20, 'x');
    // The tail is a megabyte of filler followed by text shaped like a lease. A reader that took
    // the line in pieces could turn "smuggled" into a record, and the count would be 4.
    std::string text = "9 aa:bb:cc:dd:ee:01 10.0.0.1 longline * " + huge_tail +
                       " 9 aa:bb:cc:dd:ee:02 10.0.0.2 smuggled *\n";
    text += std::string(1 << 20, '"') + "\n";
    // The length is given because the literal contains a zero byte, which would otherwise end the
    // string after four characters.
    text += std::string("\x01\x02\xff\"\0\"\xfe\n", 8);
    text += "\"\"\"\"\n\" 1 2 3 \"\n";
    // The timestamp has 23 digits, more than 64 bits can hold, yet the line is still expected to
    // give a record.
    text += "99999999999999999999999 aa:bb:cc:dd:ee:03 10.0.0.3 big *\n";
    // The file ends without a line end, and the last lease must be read all the same.
    text += "9 aa:bb:cc:dd:ee:04 10.0.0.4 last *";
    read_result r = read_leases(text);
    // Only the first 2000 characters of the log are shown, so that a failure does not print
    // megabytes of input.
    ASSERT_EQ(r.count, 3) << r.err.substr(0, 2000);
    EXPECT_STREQ(r.records[0].name, "longline");
    EXPECT_STREQ(r.records[1].name, "big");
    EXPECT_STREQ(r.records[2].name, "last");
    // The four are the line of quotes, the binary line, the line of four quotes and the quoted "1
    // 2 3".
    EXPECT_EQ(error_lines(r.err), 4u);
}

// A lease name is valid UTF-8 once read: a stray byte is U+FFFD, a cut never splits a character.
TEST(DhcpTable, NamesBecomeValidText)
{
    // 16 characters of 2 bytes make 32 bytes. A cut at 31 would split the last one, so 30 bytes,
    // or 15 whole characters, are expected.
    std::string a16;
    for (int i = 0; i < 16; ++i)
        a16 += "\xc3\xa4"; // 32 bytes of "ä"
    struct Case {
        const char *what;
        std::string name;
        // Each stray byte becomes its own U+FFFD (ef bf bd in UTF-8), so the cut sequence e2 82
        // gives two of them.
        std::string want;
    } cases[] = {
        {"a CP850 byte", "B\x9aRO-PC", "B\xef\xbf\xbdRO-PC"},
        {"valid UTF-8",
         "k\xc3\xbc"
         "che",
         "k\xc3\xbc"
         "che"},
        {"a character across the bound", a16, a16.substr(0, 30)},
        {"a sequence cut short", "ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Case &c : cases) {
        read_result r = read_leases("9 aa:bb:cc:dd:ee:01 10.0.0.1 \"" + c.name + "\" * 0\n");
        ASSERT_EQ(r.count, 1) << c.what;
        EXPECT_EQ(std::string(r.records[0].name), c.want) << c.what;
    }
}

// The records read are dropped; the caller's table is still its own to free.
TEST(DhcpTable, GrowthFailure)
{
    // 64 is the smallest number of leases that forces the first table of 64 to grow.
    std::string text;
    for (int i = 0; i < 64; ++i)
        text += lease_line(i);
    read_result r = [&] {
        // The object lives for the whole of read_leases, where the first allocation is still
        // expected to succeed, so it is the growth that fails. It is gone before the results are
        // checked.
        table_alloc_failure no_growth;
        return read_leases(text);
    }();
    // -2 marks the failed growth. The 64 leases already read are not reported, and the capacity
    // stays at its old value.
    EXPECT_EQ(r.count, -2);
    EXPECT_EQ(r.capacity, 64);
    EXPECT_EQ(r.err, "lanroster: ERR: lanroster: out of memory!\n");
}

TEST(DhcpLookup, FirstLeaseOfTheMacWins)
{
    // Zeroed records give t[1] an empty name and client type 0, which the second lookup relies on.
    dhcp_lease t[4] = {};
    const uint8_t a[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
    const uint8_t b[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02};
    const uint8_t absent[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03};
    memcpy(t[0].mac, a, 6);
    strcpy(t[0].name, "first");
    t[0].client_type = 2;
    memcpy(t[1].mac, b, 6);
    memcpy(t[2].mac, a, 6);
    strcpy(t[2].name, "second");
    t[2].client_type = 5;
    memcpy(t[3].mac, absent, 6); // past the count: never looked at

    char host[64];
    // 9 is not the type of any record here, so a lookup that leaves the variable alone is noticed.
    uint8_t type = 9;
    flag_unknown = 1; // a lookup never clears it
    // The filler shows which bytes of the buffer a lookup really writes.
    memset(host, 'Z', sizeof host);
    EXPECT_EQ(find_hostname_client_type_by_dhcp(t, 3, a, host, &type), 1);
    EXPECT_STREQ(host, "first");
    EXPECT_EQ(type, 2);
    EXPECT_EQ(flag_unknown, 1);

    flag_unknown = 0;
    memset(host, 'Z', sizeof host);
    EXPECT_EQ(find_hostname_client_type_by_dhcp(t, 3, b, host, &type), 1);
    // A lease that is found but has no name gives an empty host, not "UNKNOWN", and leaves
    // flag_unknown at 0.
    EXPECT_STREQ(host, "") << "a lease without a name";
    EXPECT_EQ(type, 0);
    EXPECT_EQ(flag_unknown, 0);

    type = 9;
    // The matching MAC sits in t[3], but the count is 3, so the lookup must miss it.
    EXPECT_EQ(find_hostname_client_type_by_dhcp(t, 3, absent, host, &type), 0);
    EXPECT_STREQ(host, "UNKNOWN");
    EXPECT_EQ(type, 0);
    EXPECT_EQ(flag_unknown, 1);
    // "UNKNOWN" takes 7 of the 64 bytes, so the loop checks the remaining 57. None of the filler
    // may be left.
    for (size_t i = strlen(host); i < sizeof host; ++i)
        ASSERT_EQ(host[i], '\0') << "the host buffer is cleared whole";

    flag_unknown = 0;
    // A null table with a count of 0 is a valid call and ends like any other miss.
    EXPECT_EQ(find_hostname_client_type_by_dhcp(nullptr, 0, a, host, &type), 0);
    EXPECT_EQ(flag_unknown, 1);
    // flag_unknown is a global, so it goes back to 0 for the tests that run after this one.
    flag_unknown = 0;
}

} // namespace
