// The association list and the client FDB list: the platform script runs first, then its file
// is read from the temporary root.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "legacy/assoc_list.h"
#include "legacy/reader_table.h"
#include "path_scripts.h"
#include "table_alloc_failure.h"
#include "common/temp_root.h"

namespace
{
// Runs the two list readers on a temporary root that each test fills with a script and, where
// needed, a list file, then checks the count, capacity, stderr text and records that come back.
// The script has to be in place before run_reader, because the reader starts it and then opens the
// list file. run_reader copies the outcome into a list_result before its table is destroyed. A
// negative count is a failure code: -1 when the list file cannot be opened, -2 when the table
// cannot grow.
struct entry_want {
    uint8_t mac[6];
    const char *mode;
};

struct list_result {
    int count;
    int capacity;
    std::vector<assoc_entry> records;
    std::string err;
};

using reader_fn = int (*)(assoc_entry **, int *);

// Passes the addresses of the table pointer and of its capacity, so the reader can put a larger
// table in place during the call. For that reason the capacity is read back afterwards and can
// differ from initial.
list_result run_reader(reader_fn reader, int initial)
{
    reader_table<assoc_entry> list;
    EXPECT_TRUE(list.allocate(initial));
    // Capture begins after the allocation, so err holds what was written to stderr during the
    // reader call and nothing earlier.
    testing::internal::CaptureStderr();
    list_result r;
    r.count = reader(list.table(), list.capacity());
    r.err = testing::internal::GetCapturedStderr();
    r.capacity = list.size();
    for (int i = 0; i < r.count; ++i)
        r.records.push_back(list[i]);
    return r;
}

// A script that leaves text as the list file: the platform scripts' whole contract.
void script_writes(const temp_root &root, const char *script, const char *file,
                   const std::string &text)
{
    // The text goes through a file of its own, so it needs no shell quoting. For /tmp/stalist the
    // script copies $LANROSTER_ROOT/tmp/stalist.next over $LANROSTER_ROOT/tmp/stalist.
    root.write(file + std::string(".next"), text);
    root.write(script, "cat \"$LANROSTER_ROOT" + std::string(file) + ".next\" > \"$LANROSTER_ROOT" +
                           file + "\"\n");
}

std::string station_lines(const char *mode, int n)
{
    // The line number sits in the last two octets, so 127 ends in 00-7F and 256 in 01-00. The
    // buffer has room for a mode of 44 characters beside the MAC, the newline and the terminator.
    std::string text;
    char line[64];
    for (int i = 0; i < n; ++i) {
        snprintf(line, sizeof line, "%s 02-00-00-00-%02X-%02X\n", mode, (i >> 8) & 0xff, i & 0xff);
        text += line;
    }
    return text;
}

void expect_entries(const list_result &r, const std::vector<entry_want> &want, const char *what)
{
    // The size check comes first because the loop indexes records by the length of want. ASSERT
    // returns from this helper alone; the calling test goes on.
    ASSERT_EQ(r.count, static_cast<int>(want.size())) << what << "\n" << r.err;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(memcmp(r.records[i].mac, want[i].mac, 6), 0) << what << " #" << i;
        EXPECT_STREQ(r.records[i].mode, want[i].mode) << what << " #" << i;
        // NUL-padded: nothing of an earlier, longer text is left behind the mode.
        for (size_t k = strlen(r.records[i].mode); k < sizeof r.records[i].mode; ++k)
            ASSERT_EQ(r.records[i].mode[k], '\0') << what << " #" << i;
    }
}

TEST(AssocList, ModesAndLines)
{
    const std::string long_mode(40, 'm');
    struct Case {
        const char *what;
        std::string file;
        std::vector<entry_want> want;
    } cases[] = {
        {"guest and iot stations",
         "guest AA-BB-CC-DD-EE-01\niot aa:bb:cc:dd:ee:02\n",
         {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}, "guest"},
          {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02}, "iot"}}},
        {"a line with a single token gives no record",
         "host\nhost AA-BB-CC-DD-EE-03\n\n   \n",
         {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03}, "host"}}},
        {"tabs and extra tokens",
         "\tguest\t\tAA-BB-CC-DD-EE-04  trailing words\n",
         {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x04}, "guest"}}},
        {"mode cut to 31",
         long_mode + " AA-BB-CC-DD-EE-05\n",
         {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x05}, "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"}}},
        {"empty file", "", {}},
    };
    for (const Case &c : cases) {
        temp_root root;
        script_writes(root, "/usr/sbin/updateassoclist.sh", "/tmp/stalist", c.file);
        root.write("/tmp/stalist", "guest 11-11-11-11-11-11\n"); // stale: the script replaces it
        expect_entries(run_reader(get_assoc_list, kAssocListInitial), c.want, c.what);
    }
}

// The platform's own stand-in script, from the radio's station state.
TEST(AssocList, FromThePlatformScript)
{
    const char *src = getenv("LR_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    std::ifstream in(std::string(src) + "/sim/standins/updateassoclist.sh");
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty text, so this catches a wrong source
    // directory.
    ASSERT_FALSE(script.empty());
    temp_root root;
    root.write("/usr/sbin/updateassoclist.sh", script);
    // Four stations go in and three records are expected: the main row comes back as host, guest
    // and iot keep their names, and the backhaul row gives no record.
    root.write("/var/run/sim/radio/stations", "02:00:00:00:00:01 ath0 2g main -40\n"
                                              "02:00:00:00:00:02 ath01 2g guest -50\n"
                                              "02:00:00:00:00:03 ath12 5g iot -60\n"
                                              "02:00:00:00:00:04 ath13 5g backhaul -30\n");
    expect_entries(run_reader(get_assoc_list, kAssocListInitial),
                   {{{0x02, 0, 0, 0, 0, 0x01}, "host"},
                    {{0x02, 0, 0, 0, 0, 0x02}, "guest"},
                    {{0x02, 0, 0, 0, 0, 0x03}, "iot"}},
                   "stations");
}

TEST(ClientFdb, HostLinesAreNotGuestClients)
{
    temp_root root;
    script_writes(root, "/usr/sbin/updateneigh.sh", "/tmp/lanroster_clients",
                  "host aa:bb:cc:dd:ee:01\nguest aa:bb:cc:dd:ee:02\nhost\n"
                  "wds aa:bb:cc:dd:ee:03\nHOST aa:bb:cc:dd:ee:04\nhostx aa:bb:cc:dd:ee:05\n");
    // The mode is compared whole and with case: host is dropped, while HOST and hostx stay.
    expect_entries(run_reader(get_client_fdb_list, kClientFdbInitial),
                   {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02}, "guest"},
                    {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x03}, "wds"},
                    {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x04}, "HOST"},
                    {{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x05}, "hostx"}},
                   "fdb");
}

// A script that leaves no file: -1; the FDB list says so on the console only.
TEST(ModeLists, MissingFile)
{
    struct Case {
        reader_fn reader;
        const char *script;
        int initial;
        const char *err;
    } cases[] = {
        {get_assoc_list, "/usr/sbin/updateassoclist.sh", kAssocListInitial,
         "lanroster: ERR: lanroster: open /tmp/stalist error.\n"},
        {get_client_fdb_list, "/usr/sbin/updateneigh.sh", kClientFdbInitial,
         "client_fdb: open /tmp/lanroster_clients error.\n"},
    };
    for (const Case &c : cases) {
        temp_root root;
        // No list file exists in this new root, and the script fails without making one. The
        // expected messages name the path without the temporary root in front.
        root.write(c.script, "exit 1\n");
        list_result r = run_reader(c.reader, c.initial);
        EXPECT_EQ(r.count, -1) << c.script;
        EXPECT_EQ(r.err, c.err);
    }
}

// Without a shell the script cannot run: that is logged and the file is read as it stands.
TEST(ClientFdb, ShellThatCannotRun)
{
    temp_root root;
    root.write("/usr/sbin/updateneigh.sh", "echo guest aa:aa:aa:aa:aa:aa > /dev/null\n");
    root.write("/tmp/lanroster_clients", "guest aa:bb:cc:dd:ee:09\n");
    path_scripts path(root);
    path.only_scripts();
    list_result r = run_reader(get_client_fdb_list, kClientFdbInitial);
    EXPECT_EQ(r.err, "lanroster: ERR: client_fdb: /usr/sbin/updateneigh.sh_fail\n");
    expect_entries(r, {{{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x09}, "guest"}}, "no shell");
}

// One spare record always follows the last.
TEST(ModeLists, Growth)
{
    // Capacity is the lowest multiple of the initial size that holds the lines plus the spare
    // record. With 64 to start, 63 lines fit, 64 need 65 records and so 128, and 128 need 129 and
    // so 192, which also shows growth by addition, since doubling would give 256.
    struct Case {
        reader_fn reader;
        const char *script, *file;
        int initial, lines, capacity;
    } cases[] = {
        {get_assoc_list, "/usr/sbin/updateassoclist.sh", "/tmp/stalist", 64, 63, 64},
        {get_assoc_list, "/usr/sbin/updateassoclist.sh", "/tmp/stalist", 64, 64, 128},
        {get_assoc_list, "/usr/sbin/updateassoclist.sh", "/tmp/stalist", 64, 128, 192},
        {get_client_fdb_list, "/usr/sbin/updateneigh.sh", "/tmp/lanroster_clients", 256, 255, 256},
        {get_client_fdb_list, "/usr/sbin/updateneigh.sh", "/tmp/lanroster_clients", 256, 256, 512},
    };
    for (const Case &c : cases) {
        temp_root root;
        script_writes(root, c.script, c.file, station_lines("guest", c.lines));
        list_result r = run_reader(c.reader, c.initial);
        EXPECT_EQ(r.count, c.lines) << c.file;
        EXPECT_EQ(r.capacity, c.capacity) << c.file << " " << c.lines;
        if (c.lines > 0) {
            const uint8_t *m = r.records.back().mac;
            // station_lines put the index in these octets, so 128 lines must end with 127: the
            // last record survived the growth.
            EXPECT_EQ((m[4] << 8) | m[5], c.lines - 1);
        }
    }
}

TEST(ModeLists, GrowthFailure)
{
    // The line count is also the initial capacity: 64 lines fill 64 records, and the spare one
    // then forces a growth.
    struct Case {
        reader_fn reader;
        const char *script, *file;
        int lines;
        const char *err;
    } cases[] = {
        {get_assoc_list, "/usr/sbin/updateassoclist.sh", "/tmp/stalist", 64,
         "lanroster: ERR: lanroster: out of memory!\n"},
        {get_client_fdb_list, "/usr/sbin/updateneigh.sh", "/tmp/lanroster_clients", 256,
         "lanroster fdb: out of memory!\n"},
    };
    for (const Case &c : cases) {
        temp_root root;
        script_writes(root, c.script, c.file, station_lines("guest", c.lines));
        // The lambda ends the allocation failure before the checks run. run_reader's first
        // allocation happens under it as well and still has to succeed.
        list_result r = [&] {
            table_alloc_failure no_growth;
            return run_reader(c.reader, c.lines);
        }();
        EXPECT_EQ(r.count, -2) << c.file;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(ModeLists, HostileInput)
{
    for (reader_fn reader : {get_assoc_list, get_client_fdb_list}) {
        temp_root root;
        std::string text = "guest " + std::string(1 << 20, 'A') + "\n";
        text += std::string(1 << 20, ' ') + "guest AA-BB-CC-DD-EE-01\n";
        // The length is given because the text starts with a NUL, at which the constructor taking
        // a pointer alone would stop; 9 counts the NUL through the newline.
        text += std::string("\0\xff guest\n", 9);
        text += "guest AA-BB-CC-DD-EE-02";
        root.write("/usr/sbin/updateassoclist.sh", "");
        root.write("/usr/sbin/updateneigh.sh", "");
        root.write("/tmp/stalist", text);
        root.write("/tmp/lanroster_clients", text);
        list_result r = run_reader(reader, 64);
        // The megabyte MAC token is cut (hex 'A's make octets of 0xAA), the line of blanks is
        // cut before its tokens, the binary line has no MAC.
        ASSERT_EQ(r.count, 2);
        EXPECT_EQ(r.records[0].mac[0], 0xaa);
        EXPECT_EQ(r.records[1].mac[5], 0x02);
    }
}

} // namespace
