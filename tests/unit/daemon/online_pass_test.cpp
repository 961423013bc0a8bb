// The main AP's online pass against real Lua hook modules, real upload marks and real files in a
// temporary root: who is reported, kept, listed and uploaded.
#include <gtest/gtest.h>

#include <cstring>
#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "base/text_copy.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "core/clock.h"
#include "hooks/online_pass.h"
#include "legacy/client_list.h"
#include "log_capture.h"
#include "paths/paths.h"

namespace
{
// Each test fills cur_client_list (this cycle) and last_client_list (the cycle before) by hand,
// calls check_online_clients through pass(), then compares what came out: the lines the Lua
// recorder appended, the online list, the upload file, the captured log and client_table_dirty.
// The tables, the dirty flag, the disconnect limit and the clock are globals, so SetUp puts them
// in a known state before each test. The steered clock makes the upload file's name predictable. A
// client is tied to its earlier entry by MAC, not by slot, and several tests move it between slots
// to prove that.
const char kModule[] = "/usr/lib/lua/luci/model/app_lanroster.lua";
// Each hook call as one line "mac|name|guest|network_type|action", the end of a batch as "end".
const char kRecorder[] =
    "local function record(line)\n"
    "  local f = assert(io.open(os.getenv('LANROSTER_ROOT') .. '/tmp/got', 'a'))\n"
    "  f:write(line, '\\n')\n"
    "  f:close()\n"
    "end\n"
    "return {access_client_func = function(t)\n"
    "  if t == '{}' then record('end') return end\n"
    "  record(table.concat({t:match('\"mac\":\"(.-)\"'), t:match('\"name\":\"(.-)\"'),\n"
    "    t:match('\"guest\":\"([%u_]+)\"'), t:match('\"network_type\":(%-?%d+)'),\n"
    "    t:match('\"action\":\"(%a+)\"')}, '|'))\n"
    "end}\n";
// The steered time in seconds. The same digits are written out in kUploadFile and in the file
// names the tests expect, so a change here must be made there too.
const int64_t kNow = 1700000000;
const std::string kUploadFile = "/tmp/1700000000_upload_message";

client_entry online(const char *mac, const char *hostname, const char *wire_type,
                    int8_t network_type = 0)
{
    // Value initialisation zeroes the bytes behind every text terminator, so the comparisons of
    // whole fields further down have known contents.
    client_entry e{};
    e.in_use = 1;
    e.is_online = 1;
    e.in_neigh = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.hostname, hostname);
    copy_text_bounded(e.wire_type, wire_type);
    copy_text_bounded(e.ip, "192.168.1.20");
    e.network_type = network_type;
    // Only type 1 makes a guest: type 2 leaves is_guest at 0, which is why the "tv" with type 2 is
    // expected as NON_GUEST.
    e.is_guest = network_type == 1;
    return e;
}

class OnlinePass : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path_root_reload();
        root.make_dirs("/tmp");
        root.write(kModule, kRecorder);
        memset(cur_client_list, 0, sizeof cur_client_list);
        // With an empty previous view, each online client a test puts into cur_client_list counts
        // as new.
        memset(last_client_list, 0, sizeof last_client_list);
        client_list_reset();
        // Cleared so that a 1 after the pass can only come from the pass itself.
        client_table_dirty = 0;
        max_disconnect_counter_int = kMaxDisconnectCounterDefault;
        clock_steer(kNow * 1000000, 1000000);
    }
    void TearDown() override
    {
        // The clock and the disconnect limit outlive the fixture object, so they are put back for
        // whatever test runs next in the same process.
        clock_release();
        max_disconnect_counter_int = kMaxDisconnectCounterDefault;
        path_root_reload();
    }
    // Runs one pass and takes what the hook got meanwhile.
    std::string pass()
    {
        // The recorder opens its file for appending, so lines of an earlier pass in the same test
        // would otherwise be read again. If the hook is not called the file stays absent, and the
        // tests expect that to read as an empty string.
        unlink(root.path("/tmp/got").c_str());
        log_capture log;
        check_online_clients();
        log.finish();
        // Error output comes first, then standard output. The order between the two streams is
        // lost, so the tests search for single lines and do not compare the whole text.
        logged = log.err + log.out;
        return root.read("/tmp/got");
    }
    void mark_uploaded(const std::string &mac)
    {
        root.write("/tmp/tmp-device-config/access_client",
                   "config client\n\toption mac '" + mac + "'\n");
    }
    std::vector<std::string> upload_files() const
    {
        // The match is on a part of the name, so a leftover such as
        // "1700000000_upload_message.part" is found as well. Entries come in directory order,
        // which is not sorted.
        std::vector<std::string> names;
        DIR *d = opendir(root.path("/tmp").c_str());
        // A folder that cannot be opened gives a null d, which ends the loop at once and returns
        // an empty list.
        while (dirent *ent = d ? readdir(d) : nullptr)
            if (strstr(ent->d_name, "upload_message"))
                names.push_back(ent->d_name);
        if (d)
            closedir(d);
        return names;
    }

    temp_root root;
    std::string logged;
};

// The used slots 0, 3 and 5 leave gaps, and the reports must still come in slot order under one
// closing "end". All three clients are reported, but the marked one gets no upload record, so two
// records remain.
TEST_F(OnlinePass, FirstPassReportsEveryClientAndUploadsTheUnmarkedOnes)
{
    mark_uploaded("AA-BB-CC-DD-EE-02");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wireless");
    // Bytes after the terminator travel with the record.
    memcpy(cur_client_list[0].hostname + 7, "tail", 4);
    cur_client_list[3] = online("AA-BB-CC-DD-EE-02", "phone", "wireless");
    cur_client_list[5] = online("AA-BB-CC-DD-EE-03", "tv", "wired", 2);
    // Copied before the pass because it may change entries in place, as it does with an empty
    // hostname or an address from the legacy list.
    const client_entry a = cur_client_list[0], c = cur_client_list[5];

    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|laptop|NON_GUEST|0|associate\n"
                      "AA-BB-CC-DD-EE-02|phone|NON_GUEST|0|associate\n"
                      "AA-BB-CC-DD-EE-03|tv|NON_GUEST|2|associate\n"
                      "end\n");
    EXPECT_EQ(client_table_dirty, 1);
    EXPECT_NE(logged.find("mac AA-BB-CC-DD-EE-02 had uploaded\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("WARN: Free lua memory!\n"), std::string::npos) << logged;

    ASSERT_EQ(upload_files(), std::vector<std::string>{"1700000000_upload_message"});
    const std::string bytes = root.read(kUploadFile);
    ASSERT_EQ(bytes.size(), 2 * sizeof(upload_record));
    for (int i = 0; i < 2; ++i) {
        const client_entry &e = i == 0 ? a : c;
        // A record is 69 bytes without padding: hostname 32, mac 18, guest flag 1, a byte expected
        // to be 1, ip 16 and network type 1. The offsets are therefore 0, 32, 50, 51, 52 and 68,
        // and the second record starts at 69.
        const char *r = bytes.data() + i * 69;
        // Compares all 32 bytes, not just the string, so the "tail" placed behind the terminator
        // of "laptop" is checked too.
        EXPECT_EQ(memcmp(r, e.hostname, 32), 0);
        EXPECT_EQ(memcmp(r + 32, e.mac, 18), 0);
        EXPECT_EQ(r[50], static_cast<char>(e.is_guest));
        EXPECT_EQ(r[51], 1);
        EXPECT_EQ(memcmp(r + 52, e.ip, 16), 0);
        EXPECT_EQ(r[68], e.network_type);
    }
}

TEST_F(OnlinePass, TheOnlyNewClientMarkedIsReportedButNothingIsUploaded)
{
    mark_uploaded("AA-BB-CC-DD-EE-02");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-02", "phone", "wireless");
    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-02|phone|NON_GUEST|0|associate\nend\n");
    // With no record left to write, no upload file is created at all, not even an empty one.
    EXPECT_TRUE(upload_files().empty());
}

TEST_F(OnlinePass, UnreadableMarksOnlyCostTheRecord)
{
    // The quote is never closed, so the file cannot be parsed. The hook report must not depend on
    // it; only the upload is dropped.
    root.write("/tmp/tmp-device-config/access_client", "config client\n\toption mac 'unclosed\n");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wireless");
    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|laptop|NON_GUEST|0|associate\nend\n");
    EXPECT_NE(logged.find("ERR: uci load failed\n"), std::string::npos) << logged;
    EXPECT_TRUE(upload_files().empty());
}

TEST_F(OnlinePass, TheOnlineListHasOneLinePerOnlineClient)
{
    // Type 1 is listed as GUEST, 2 as IOT, and the others tried here as HOST, the unknown 7
    // included. An empty hostname is listed as UNKNOWN.
    struct Case {
        const char *hostname;
        int8_t network_type;
        const char *wire_type;
        const char *line;
    } cases[] = {
        {"a", 0, "wired", "AA-BB-CC-DD-EE-00 192.168.1.20 a wired HOST\n"},
        {"b", 1, "wireless", "AA-BB-CC-DD-EE-01 192.168.1.20 b wireless GUEST\n"},
        {"c", 2, "wireless", "AA-BB-CC-DD-EE-02 192.168.1.20 c wireless IOT\n"},
        {"d", 7, "wired", "AA-BB-CC-DD-EE-03 192.168.1.20 d wired HOST\n"},
        {"", 0, "wired", "AA-BB-CC-DD-EE-04 192.168.1.20 UNKNOWN wired HOST\n"},
    };
    std::string want;
    // The slot number is also the last part of the MAC, so the expected lines hold only while the
    // cases keep their order.
    int slot = 0;
    for (const Case &c : cases) {
        char mac[18];
        snprintf(mac, sizeof mac, "AA-BB-CC-DD-EE-%02d", slot);
        cur_client_list[slot] = online(mac, c.hostname, c.wire_type, c.network_type);
        want += c.line;
        ++slot;
    }
    // Not listed: a free slot and a client that is not online.
    cur_client_list[slot] = online("AA-BB-CC-DD-EE-10", "off", "wired");
    cur_client_list[slot].is_online = 0;
    cur_client_list[slot + 1] = online("AA-BB-CC-DD-EE-11", "free", "wired");
    cur_client_list[slot + 1].in_use = 0;
    pass();
    EXPECT_EQ(root.read("/tmp/online_devlist"), want);
    // Slot 4 held the empty hostname. The replacement is stored in the table itself, not just
    // printed in the list.
    EXPECT_STREQ(cur_client_list[4].hostname, "UNKNOWN");
}

TEST_F(OnlinePass, TheLegacyListSuppliesTheAddress)
{
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wired");
    client_node node{};
    node.ip = htonl(0xC0A8012A); // 192.168.1.42
    const uint8_t mac[6] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01};
    memcpy(node.mac, mac, 6);
    // The node lives on this function's stack, so the global list must be emptied again before the
    // test returns, or later code would follow a dangling pointer.
    client_head = client_tail = &node;
    pass();
    client_head = client_tail = nullptr;
    EXPECT_STREQ(cur_client_list[0].ip, "192.168.1.42");
    EXPECT_EQ(root.read("/tmp/online_devlist"),
              "AA-BB-CC-DD-EE-01 192.168.1.42 laptop wired HOST\n");
}

TEST_F(OnlinePass, AClientMissingFromTheNeighbourTableIsKeptForItsCounter)
{
    // The wireless rows show the rule: the departure is reported at miss limit + 1, so limit 0
    // gives 1 and limit 2 gives 3. Wired clients go at the third miss under the default limit, and
    // a wire type that is neither, such as "cable", gets no grace.
    struct Case {
        const char *wire_type;
        int32_t limit;
        int reported_at; // the missed cycle that reports the departure
    } cases[] = {
        {"wired", kMaxDisconnectCounterDefault, 3},
        {"wireless", kMaxDisconnectCounterDefault, 17},
        {"wireless", 0, 1},
        {"wireless", 2, 3},
        {"cable", kMaxDisconnectCounterDefault, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.wire_type) + " limit " + std::to_string(c.limit));
        memset(last_client_list, 0, sizeof last_client_list);
        last_client_list[2] = online("AA-BB-CC-DD-EE-01", "laptop", c.wire_type);
        max_disconnect_counter_int = c.limit;
        // With limit 2, miss 1 logs counter 0 and stores 1, miss 2 logs 1 and stores 2, and miss 3
        // logs 2, reports the client and sets the counter back to 0.
        for (int miss = 1; miss <= c.reported_at; ++miss) {
            // The liveness pass carries the entry over but did not see the client.
            memset(cur_client_list, 0, sizeof cur_client_list);
            cur_client_list[7] = last_client_list[2];
            cur_client_list[7].is_online = 0;
            client_table_dirty = 0;
            const std::string got = pass();
            EXPECT_NE(logged.find("client(AA-BB-CC-DD-EE-01) not found in arp table "
                                  "disconnect_counter=" +
                                  std::to_string(miss - 1) + "\n"),
                      std::string::npos)
                << logged;
            // Kept, but not listed while the liveness pass does not see it.
            EXPECT_EQ(root.read("/tmp/online_devlist"), "");
            if (miss < c.reported_at) {
                EXPECT_EQ(got, "") << "miss " << miss;
                // The pass turns is_online back on for a client it keeps, so the next cycle still
                // sees it as one that was online.
                EXPECT_EQ(cur_client_list[7].is_online, 1);
                EXPECT_EQ(cur_client_list[7].disconnect_counter, miss);
                EXPECT_EQ(client_table_dirty, 0);
            } else {
                EXPECT_EQ(got, "AA-BB-CC-DD-EE-01|laptop|NON_GUEST|0|disassociate\nend\n");
                EXPECT_EQ(cur_client_list[7].is_online, 0);
                EXPECT_EQ(cur_client_list[7].disconnect_counter, 0);
                EXPECT_EQ(client_table_dirty, 1);
            }
            // The kept entry becomes the previous view, at whatever slot it moved to.
            memset(last_client_list, 0, sizeof last_client_list);
            // Carries the stored counter into the next miss. Without this copy each miss would
            // start again from 0 and the limit would never be reached.
            last_client_list[2] = cur_client_list[7];
        }
    }
}

TEST_F(OnlinePass, ANetworkChangeIsADisassociationThenAnAssociation)
{
    // Same MAC in slots 0 and 4. The disassociation must carry the old entry's guest state and
    // type, the association those of the new one.
    last_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wireless", 0);
    cur_client_list[4] = online("AA-BB-CC-DD-EE-01", "laptop", "wireless", 1);
    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|laptop|NON_GUEST|0|disassociate\n"
                      "AA-BB-CC-DD-EE-01|laptop|GUEST|1|associate\n"
                      "end\n");
    EXPECT_EQ(client_table_dirty, 1);
    EXPECT_TRUE(upload_files().empty());
}

TEST_F(OnlinePass, AnUnchangedClientIsNotReported)
{
    last_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wireless");
    cur_client_list[0] = last_client_list[0];
    // With nothing to report the hook is not called even for the closing "end", and the Lua
    // message is absent, yet the online list is still written.
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(client_table_dirty, 0);
    EXPECT_EQ(logged.find("Free lua memory"), std::string::npos);
    EXPECT_EQ(root.read("/tmp/online_devlist"),
              "AA-BB-CC-DD-EE-01 192.168.1.20 laptop wireless HOST\n");
}

TEST_F(OnlinePass, AVanishedClientIsReportedAtOnce)
{
    last_client_list[1] = online("AA-BB-CC-DD-EE-01", "laptop", "wireless", 1);
    // Set to show that the counter plays no part here: a client with no entry in cur_client_list
    // gets no grace, while one that was carried over as missing would still be kept at this count.
    last_client_list[1].disconnect_counter = 3;
    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|laptop|GUEST|1|disassociate\nend\n");
    EXPECT_NE(logged.find("ERR: client(AA-BB-CC-DD-EE-01) disconnected\n"), std::string::npos)
        << logged;
    EXPECT_EQ(client_table_dirty, 1);
}

TEST_F(OnlinePass, UnterminatedTextFieldsAreReadOnlyToTheirEnd)
{
    client_entry e = online("AA-BB-CC-DD-EE-01", "", "wired");
    // Fills the whole field and leaves no terminator, so a reader that trusts one would run on
    // into the next field. Exactly 32 and 16 characters must come out.
    memset(e.hostname, 'h', sizeof e.hostname);
    memset(e.wire_type, 'w', sizeof e.wire_type);
    cur_client_list[0] = e;
    const std::string name(32, 'h');
    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|" + name + "|NON_GUEST|0|associate\nend\n");
    EXPECT_EQ(root.read("/tmp/online_devlist"),
              "AA-BB-CC-DD-EE-01 192.168.1.20 " + name + " " + std::string(16, 'w') + " HOST\n");
}

TEST_F(OnlinePass, AnUnwritableOnlineListIsReportedOnTheConsoleAndThePassGoesOn)
{
    root.make_dirs("/tmp/online_devlist"); // a folder where the file belongs
    // The marks must be loadable for an upload to happen, and they name another client so that the
    // laptop still needs its record.
    mark_uploaded("AA-BB-CC-DD-EE-99");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wired");
    EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|laptop|NON_GUEST|0|associate\nend\n");
    EXPECT_NE(logged.find("lanroster: open /tmp/online_devlist error.\n"), std::string::npos)
        << logged;
    EXPECT_EQ(upload_files(), std::vector<std::string>{"1700000000_upload_message"});
}

// /tmp is open to every user of the node: a link planted at one of the pass's file names must
// never make the pass write (or truncate) the file the link leads to.  The online list takes its
// name over from whatever stands there; a batch passes an occupied name by for the next one.
TEST_F(OnlinePass, LinksPlantedAtItsFileNamesNeverRedirectTheWrites)
{
    const std::string kVictim = "/etc/victim";
    const std::string kList = "/tmp/online_devlist";
    const std::string kNextUploadFile = "/tmp/1700000001_upload_message";
    enum class plant { symlink, hardlink };
    struct Case {
        const char *name;
        std::string at;
        plant how;
        std::string batch; // where the batch lands
    } cases[] = {
        {"symbolic link as the online list", kList, plant::symlink, kUploadFile},
        {"second name of another file as the online list", kList, plant::hardlink, kUploadFile},
        {"symbolic link as the upload file", kUploadFile, plant::symlink, kNextUploadFile},
        {"hard link as the upload file", kUploadFile, plant::hardlink, kNextUploadFile},
        {"symbolic link at a guessable temporary name", kUploadFile + ".part", plant::symlink,
         kUploadFile},
    };
    mark_uploaded("AA-BB-CC-DD-EE-99");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : {kList, kUploadFile, kNextUploadFile, c.at})
            unlink(root.path(f).c_str());
        root.write(kVictim, "precious\n");
        const std::string victim = root.path(kVictim);
        if (c.how == plant::symlink)
            ASSERT_EQ(symlink(victim.c_str(), root.path(c.at).c_str()), 0);
        else
            ASSERT_EQ(link(victim.c_str(), root.path(c.at).c_str()), 0);
        memset(last_client_list, 0, sizeof last_client_list);
        cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wired");

        EXPECT_EQ(pass(), "AA-BB-CC-DD-EE-01|laptop|NON_GUEST|0|associate\nend\n");
        EXPECT_EQ(root.read(kVictim), "precious\n");
        EXPECT_EQ(logged.find("lanroster: open /tmp/online_devlist error.\n"), std::string::npos)
            << logged;
        EXPECT_EQ(root.read(kList), "AA-BB-CC-DD-EE-01 192.168.1.20 laptop wired HOST\n");
        // Both files are files of their own, whole, and nothing is left beside them.
        for (const std::string &f : {kList, c.batch}) {
            struct stat st = {};
            ASSERT_EQ(lstat(root.path(f).c_str(), &st), 0) << f;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
            EXPECT_EQ(st.st_nlink, 1u) << f;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
        }
        EXPECT_EQ(root.read(c.batch).size(), sizeof(upload_record));
        std::vector<std::string> want{c.batch.substr(5)};
        if (c.at != kList && c.at != c.batch)
            want.push_back(c.at.substr(5));
        std::sort(want.begin(), want.end());
        std::vector<std::string> got = upload_files();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        unlink(root.path(c.at).c_str());
    }
}

// Readers of the online list (the web pages, the scripts of the node) run beside the pass; the
// access hook runs in the middle of it, so what the hook sees there is what any reader sees.
TEST_F(OnlinePass, ReadersDuringThePassSeeTheLastWholeList)
{
    root.write(kModule, "return {access_client_func = function(t)\n"
                        "  local root = os.getenv('LANROSTER_ROOT')\n"
                        "  local f = io.open(root .. '/tmp/online_devlist', 'r')\n"
                        "  local text = f and f:read('*a') or 'missing\\n'\n"
                        "  if f then f:close() end\n"
                        "  local out = assert(io.open(root .. '/tmp/got', 'a'))\n"
                        "  out:write(text == '' and 'empty\\n' or text)\n"
                        "  out:close()\n"
                        "end}\n");
    const std::string first = "AA-BB-CC-DD-EE-01 192.168.1.20 laptop wired HOST\n";
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wired");
    pass();
    ASSERT_EQ(root.read("/tmp/online_devlist"), first);
    memcpy(last_client_list, cur_client_list, sizeof cur_client_list);
    cur_client_list[1] = online("AA-BB-CC-DD-EE-02", "phone", "wireless");
    const std::string both = first + "AA-BB-CC-DD-EE-02 192.168.1.20 phone wireless HOST\n";
    // The join comes while the list is being made: it sees the first pass's list, whole; the end
    // of the batch comes after the list is in place.
    EXPECT_EQ(pass(), first + both);
    EXPECT_EQ(root.read("/tmp/online_devlist"), both);
    // Nothing is left beside the list.
    DIR *d = opendir(root.path("/tmp").c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *ent = readdir(d))
        EXPECT_EQ(strstr(ent->d_name, "online_devlist-"), nullptr) << ent->d_name;
    closedir(d);
}

// Two cycles can end in the same second (a trigger_check or an access cycle beside the
// timer's): each batch is a file of its own, and the first is never replaced.
TEST_F(OnlinePass, TwoBatchesInOneSecondAreKeptApart)
{
    mark_uploaded("AA-BB-CC-DD-EE-99");
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "laptop", "wired");
    pass();
    memcpy(last_client_list, cur_client_list, sizeof cur_client_list);
    cur_client_list[1] = online("AA-BB-CC-DD-EE-02", "phone", "wireless");
    cur_client_list[2] = online("AA-BB-CC-DD-EE-03", "tv", "wireless");
    pass();
    std::vector<std::string> files = upload_files();
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files,
              (std::vector<std::string>{"1700000000_upload_message", "1700000001_upload_message"}));
    const std::string one = root.read(kUploadFile);
    const std::string two = root.read("/tmp/1700000001_upload_message");
    ASSERT_EQ(one.size(), sizeof(upload_record));
    ASSERT_EQ(two.size(), 2 * sizeof(upload_record));
    EXPECT_EQ(one.substr(32, 17), "AA-BB-CC-DD-EE-01");
    EXPECT_EQ(two.substr(32, 17), "AA-BB-CC-DD-EE-02");
    EXPECT_EQ(two.substr(69 + 32, 17), "AA-BB-CC-DD-EE-03");
}
} // namespace

namespace
{
// A name from a DHCP hook file or a client can hold anything; each line of the list still has
// exactly its five fields.
TEST_F(OnlinePass, ANameNeverForgesALineOrAField)
{
    struct Case {
        const char *hostname;
        const char *shown;
    } cases[] = {
        {"x\nAA-BB-CC-DD-EE-99 1.2.3.4 f wired", "x_AA-BB-CC-DD-EE-99_1.2.3.4_f_w"},
        {"two words", "two_words"},
        {"tab\there", "tab_here"},
        {"cr\rlf\n", "cr_lf_"},
        {"del\x7f"
         "bell\a",
         "del_bell_"},
        {"nel\xc2\x85"
         "end",
         "nel_end"},
        {"B\xc3\x9cRO-PC", "B\xc3\x9cRO-PC"},
        {"$(touch x)`id`\"'", "$(touch_x)`id`\"'"},
    };
    auto mac_of = [](size_t i) {
        char mac[18];
        snprintf(mac, sizeof mac, "AA-BB-CC-DD-EE-%02u", static_cast<unsigned>(i % 100));
        return std::string(mac);
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        cur_client_list[i] = online(mac_of(i).c_str(), cases[i].hostname, "wired");
    pass();
    std::string list = root.read("/tmp/online_devlist");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(list.substr(at, nl - at));
    ASSERT_EQ(lines.size(), std::size(cases)) << list;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], mac_of(i) + " 192.168.1.20 " + cases[i].shown + " wired HOST")
            << cases[i].shown;
    }

    // An empty field is still a field: a client whose address is not known yet.
    std::memset(cur_client_list, 0, sizeof cur_client_list);
    std::memset(last_client_list, 0, sizeof last_client_list);
    cur_client_list[0] = online("AA-BB-CC-DD-EE-01", "tv", "wired");
    cur_client_list[0].ip[0] = '\0';
    pass();
    EXPECT_EQ(root.read("/tmp/online_devlist"), "AA-BB-CC-DD-EE-01 _ tv wired HOST\n");
}
} // namespace
