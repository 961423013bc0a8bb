// The DHCP hook's file completing a table, the node's mesh level, and the two files the check
// cycle writes: this node's clients and the wire-type history.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

#include <json-c/json.h>

#include "base/text_copy.h"
#include "check/state_files.h"
#include "common/temp_root.h"
#include "log/log.h"
#include "log_capture.h"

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

// The hook's names arrive as raw bytes: what the slot keeps is valid UTF-8, cut whole.
TEST_F(DhcpHook, NamesBecomeValidText)
{
    std::string a16;
    for (int i = 0; i < 16; ++i)
        a16 += "\xc3\xa4";
    root.write("/tmp/dhcp_hook.file",
               "[{\"mac\":\"02-AA-00-00-00-01\",\"ip\":\"192.168.1.20\",\"hostname\":\"B\x9aRO\"},"
               "{\"mac\":\"02-AA-00-00-00-02\",\"ip\":\"192.168.1.21\",\"hostname\":\"" +
                   a16 + "\"}]");
    fill();
    EXPECT_STREQ(g_table[0].hostname, "B\xef\xbf\xbdRO");
    EXPECT_EQ(std::string(g_table[3].hostname), a16.substr(0, 30));
}

TEST_F(DhcpHook, MissingUnreadableAndOddFiles)
{
    const std::string kMissingMember =
        "lanroster: ERR: key 'mac' or 'ipaddr' or 'name' doesn't exist in client.\n";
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
        {"[{\"mac\":\"02-AA-00-00-00-01\",\"ip\":\"1.2.3.4\",\"hostname\":\"h\",\"x\":" +
             std::string(40, '[') + std::string(40, ']') + "}]",
         "lanroster: ERR: re_client_list is NULL ptr.\n", 0},
        // Members of the wrong type, and elements that are no objects, lack what is wanted.
        {"[{\"mac\":5,\"ip\":\"1.2.3.4\",\"hostname\":\"h\"},"
         "{\"mac\":\"02-AA-00-00-00-01\",\"ip\":[],\"hostname\":\"h\"},"
         "{\"mac\":\"02-AA-00-00-00-01\",\"ip\":\"1.2.3.4\",\"hostname\":null},1,\"x\",null]",
         kMissingMember + kMissingMember + kMissingMember + kMissingMember + kMissingMember +
             kMissingMember,
         1},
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
    } cases[] = {{"{\"level\":2}", 2},   {"{\"mode\":\"RE\"}", 0}, {"[1]", 0},
                 {"nonsense", 0},        {"{\"level\":\"3\"}", 3}, {"{\"level\":[2]}", 0},
                 {"{\"level\":2.9}", 2}, {"{\"level\":null}", 0}};
    for (const Case &c : cases) {
        root.write("/tmp/work_mode", c.text);
        EXPECT_EQ(work_mode_level(), c.want) << c.text;
    }
    // A large file is read whole; one nested too deeply does not parse.
    root.write("/tmp/work_mode", "{\"pad\":\"" + std::string(70000, 'x') + "\",\"level\":4}");
    EXPECT_EQ(work_mode_level(), 4);
    root.write("/tmp/work_mode",
               "{\"level\":1,\"x\":" + std::string(100, '[') + std::string(100, ']') + "}");
    EXPECT_EQ(work_mode_level(), 0);
}
} // namespace

namespace
{
const char kMyself[] = "/tmp/lanroster/myself_client_list";
const char kHistory[] = "/tmp/lanroster/history_wire_type";
const std::string kDbg = "lanroster: dbg: [update_history_wire_type] ";
const std::string kErr = "lanroster: ERR: ";
const std::string kExitFailed = kErr + "update_history_wire_type:exit failed.\n";

void put_client(int slot, const char *mac, const char *wire_type)
{
    client_entry &e = g_table[slot];
    e.in_use = 1;
    copy_text_bounded(e.mac, mac);
    copy_text_bounded(e.wire_type, wire_type);
}

std::string entry(const char *mac, const char *type)
{
    return std::string("{\"mac\":\"") + mac + "\",\"type\":\"" + type + "\"}";
}

ino_t inode_of(const std::string &path)
{
    struct stat st {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every file of the folder: a write leaves nothing but its target behind.
std::string folder_listing(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *de = readdir(d))
            if (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0)
                names.push_back(de->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += n + " ";
    return out;
}

class StateFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(g_table, 0, sizeof g_table);
        root.make_dirs("/tmp/lanroster");
    }
    // One update with its log: debug lines in *out, ERR lines in *err.
    int history(std::string *out = nullptr, std::string *err = nullptr)
    {
        log_capture log;
        int r = update_history_wire_type(g_table);
        log.finish();
        if (out)
            *out = log.out;
        if (err)
            *err = log.err;
        return r;
    }
    std::string history_text() const { return root.read(kHistory); }
    temp_root root;
};

TEST_F(StateFiles, MyselfListCarriesEveryInUseSlotInSlotOrder)
{
    root.write("/tmp/work_mode", "{\"mode\":\"RE\",\"level\":2}");
    put_client(0, "02-AA-00-00-00-01", "wired");
    client_entry &a = g_table[0];
    copy_text_bounded(a.ip, "192.168.1.20");
    copy_text_bounded(a.connection_type, "wired");
    copy_text_bounded(a.device_id, "DEV-1");
    copy_text_bounded(a.hostname, "desk \"top\"");
    a.is_guest = 1;
    a.network_type = 2;
    a.client_type = -3;
    put_client(4, "02-AA-00-00-00-02", "wireless");
    client_entry &b = g_table[4];
    copy_text_bounded(b.ip, "UNKNOWN");
    copy_text_bounded(b.connection_type, "band5");
    copy_text_bounded(b.hostname, "UNKNOWN");
    b.source_type = 1;
    b.signal_level_2g = 200;
    b.signal_level_5g = 3;
    b.signal_level_6g = 255;
    copy_text_bounded(g_table[2].mac, "02-AA-00-00-00-09"); // a free slot's stale data
    copy_text_bounded(g_table[2].wire_type, "wired");
    client_entry before[kClientSlots];
    memcpy(before, g_table, sizeof before);

    log_capture log;
    EXPECT_EQ(save_myself_client_list(g_table), 0);
    log.finish();
    EXPECT_EQ(root.read(kMyself),
              "[{\"mac\":\"02-AA-00-00-00-01\",\"wire_type\":\"wired\",\"ip\":\"192.168.1.20\","
              "\"is_guest\":1,\"network_type\":2,\"source_type\":0,\"connection_type\":\"wired\","
              "\"device_id\":\"DEV-1\",\"hostname\":\"desk \\\"top\\\"\",\"device_level\":2,"
              "\"signal_level_2g\":0,\"signal_level_5g\":0,\"signal_level_6g\":0,"
              "\"client_type\":-3},"
              "{\"mac\":\"02-AA-00-00-00-02\",\"wire_type\":\"wireless\",\"ip\":\"UNKNOWN\","
              "\"is_guest\":0,\"network_type\":0,\"source_type\":1,\"connection_type\":\"band5\","
              "\"device_id\":\"\",\"hostname\":\"UNKNOWN\",\"device_level\":2,"
              "\"signal_level_2g\":200,\"signal_level_5g\":3,\"signal_level_6g\":255,"
              "\"client_type\":0}]");
    // The history follows from the same table; a free slot is no client.
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wired") + "," +
                                  entry("02-AA-00-00-00-02", "wireless") + "]");
    EXPECT_EQ(log.err, "");
    EXPECT_EQ(memcmp(before, g_table, sizeof before), 0);
    EXPECT_EQ(folder_listing(root.path("/tmp/lanroster")), "history_wire_type myself_client_list ");

    // No work-mode file: level 0.  An empty table: an empty array, and the history stays.
    unlink(root.path("/tmp/work_mode").c_str());
    g_table[4].in_use = 0;
    EXPECT_EQ(save_myself_client_list(g_table), 0);
    EXPECT_NE(root.read(kMyself).find("\"device_level\":0"), std::string::npos);
    memset(g_table, 0, sizeof g_table);
    EXPECT_EQ(save_myself_client_list(g_table), 0);
    EXPECT_EQ(root.read(kMyself), "[]");
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wired") + "," +
                                  entry("02-AA-00-00-00-02", "wireless") + "]");
}

TEST_F(StateFiles, MyselfListTextIsWhatJsonCWrites)
{
    // Every byte a text field can hold, in fields filled to the brim (no terminator) and not,
    // and the numbers' extremes: the file must be the library's own plain text of that object.
    for (int i = 0; i < 4; ++i) {
        client_entry &e = g_table[i];
        e.in_use = 1;
        for (size_t k = 0; k < sizeof e.device_id; ++k)
            e.device_id[k] = static_cast<char>(1 + (i * 127 + k) % 255);
        for (size_t k = 0; k < sizeof e.hostname; ++k)
            e.hostname[k] = static_cast<char>(1 + (i * 31 + k * 7) % 255);
        memcpy(e.mac, "\"/\\\b\f\n\r\t\x01\x1f\x7f\x80\xff-AA-BB-C", sizeof e.mac);
        copy_text_bounded(e.wire_type, i % 2 ? "wireless" : "w\x02red/");
        memset(e.ip, i % 2 ? 'x' : '\\', sizeof e.ip);
        copy_text_bounded(e.connection_type, "band5");
        e.is_guest = 255;
        e.network_type = -128;
        e.source_type = 127;
        e.signal_level_2g = 255;
        e.client_type = static_cast<int8_t>(-1 - i);
    }
    root.write("/tmp/work_mode", "{\"level\":-2147483648}");
    ASSERT_EQ(save_myself_client_list(g_table), 0);

    json_object *arr = json_object_new_array();
    for (int i = 0; i < 4; ++i) {
        const client_entry &e = g_table[i];
        json_object *o = json_object_new_object();
        auto text = [&](const char *key, const char *field, size_t n) {
            json_object_object_add(o, key, json_object_new_string_len(field, strnlen(field, n)));
        };
        auto num = [&](const char *key, int v) {
            json_object_object_add(o, key, json_object_new_int(v));
        };
        text("mac", e.mac, sizeof e.mac);
        text("wire_type", e.wire_type, sizeof e.wire_type);
        text("ip", e.ip, sizeof e.ip);
        num("is_guest", e.is_guest);
        num("network_type", e.network_type);
        num("source_type", e.source_type);
        text("connection_type", e.connection_type, sizeof e.connection_type);
        text("device_id", e.device_id, sizeof e.device_id);
        text("hostname", e.hostname, sizeof e.hostname);
        num("device_level", INT32_MIN);
        num("signal_level_2g", e.signal_level_2g);
        num("signal_level_5g", e.signal_level_5g);
        num("signal_level_6g", e.signal_level_6g);
        num("client_type", e.client_type);
        json_object_array_add(arr, o);
    }
    std::string want = json_object_to_json_string_ext(arr, JSON_C_TO_STRING_PLAIN);
    json_object_put(arr);
    EXPECT_EQ(root.read(kMyself), want);
}

TEST_F(StateFiles, ReadersSeeTheOldFileOrTheNewNeverAPart)
{
    put_client(0, "02-AA-00-00-00-01", "wired");
    ASSERT_EQ(save_myself_client_list(g_table), 0);
    std::string first = root.read(kMyself);
    chmod(root.path(kMyself).c_str(), 0600);
    // A reader that opened the file before the rewrite goes on reading the whole old content.
    FILE *reader = fopen(root.path(kMyself).c_str(), "r");
    ASSERT_NE(reader, nullptr);
    put_client(1, "02-AA-00-00-00-02", "wireless");
    ASSERT_EQ(save_myself_client_list(g_table), 0);
    char buf[4096] = "";
    size_t got = fread(buf, 1, sizeof buf - 1, reader);
    fclose(reader);
    EXPECT_EQ(std::string(buf, got), first);
    EXPECT_NE(root.read(kMyself), first);
    struct stat st {
    };
    ASSERT_EQ(stat(root.path(kMyself).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file keeps its mode";
    EXPECT_EQ(folder_listing(root.path("/tmp/lanroster")), "history_wire_type myself_client_list ");
}

// Files may grow to at most limit bytes while it lives: writes past it fail as on a full disk
// (EFBIG instead of ENOSPC), without the signal that would end the process.
class file_size_limit
{
  public:
    explicit file_size_limit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        lim.rlim_cur = limit;
        ok_ = setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }
    file_size_limit(const file_size_limit &) = delete;
    file_size_limit &operator=(const file_size_limit &) = delete;
    bool ok() const { return ok_; }

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool ok_ = false;
};

TEST_F(StateFiles, WritesThatRunOutOfRoomKeepTheLastWholeFiles)
{
    put_client(0, "02-AA-00-00-00-01", "wired");
    ASSERT_EQ(save_myself_client_list(g_table), 0);
    const std::string myself = root.read(kMyself), hist = history_text();
    const std::string listing = folder_listing(root.path("/tmp/lanroster"));
    for (int i = 1; i < 40; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "02-AA-00-00-00-%02d", i + 1);
        put_client(i, mac, "wireless");
    }
    // Room for the log and a part of each new text (both well past 1 KiB): the writes stop
    // half-way.
    std::string err;
    {
        file_size_limit full(1024);
        ASSERT_TRUE(full.ok());
        log_capture log;
        EXPECT_EQ(save_myself_client_list(g_table), -1);
        log.finish();
        err = log.err;
    }
    EXPECT_EQ(err, kErr + "Failed to write data to file /tmp/lanroster/myself_client_list\n" +
                       kErr + "/tmp/lanroster/myself_client_list: File too large\n" + kErr +
                       "Failed to write data to file /tmp/lanroster/history_wire_type\n" + kErr +
                       "/tmp/lanroster/history_wire_type: File too large\n" + kExitFailed + kErr +
                       "update /tmp/lanroster/history_wire_type failed, offline client type "
                       "recognization of link priority will be influenced.\n");
    EXPECT_EQ(root.read(kMyself), myself);
    EXPECT_EQ(history_text(), hist);
    EXPECT_EQ(folder_listing(root.path("/tmp/lanroster")), listing) << "no half file is left";
    // With room again, the next write carries everything.
    ASSERT_EQ(save_myself_client_list(g_table), 0);
    EXPECT_NE(root.read(kMyself).find("02-AA-00-00-00-40"), std::string::npos);
    EXPECT_NE(history_text().find("02-AA-00-00-00-40"), std::string::npos);
}

TEST_F(StateFiles, MissingFolderFailsBothWritesWithTheirCause)
{
    rmdir(root.path("/tmp/lanroster").c_str());
    put_client(0, "02-AA-00-00-00-01", "wired");
    client_entry before[kClientSlots];
    memcpy(before, g_table, sizeof before);
    log_capture log;
    EXPECT_EQ(save_myself_client_list(g_table), -1);
    log.finish();
    EXPECT_EQ(log.err, kErr + "Failed to write data to file /tmp/lanroster/myself_client_list\n" +
                           kErr + "/tmp/lanroster/myself_client_list: No such file or directory\n" +
                           kErr +
                           "Failed to write data to file /tmp/lanroster/history_wire_type\n" +
                           kErr + "/tmp/lanroster/history_wire_type: No such file or directory\n" +
                           kExitFailed + kErr +
                           "update /tmp/lanroster/history_wire_type failed, offline client type "
                           "recognization of link priority will be influenced.\n");
    EXPECT_EQ(log.out, kDbg + "open /tmp/lanroster/history_wire_type failed, going to create "
                              "file.\n");
    EXPECT_EQ(memcmp(before, g_table, sizeof before), 0);
    EXPECT_FALSE(root.exists("/tmp/lanroster"));
}

TEST_F(StateFiles, HistoryIsCreatedKeptAndCorrected)
{
    put_client(0, "02-AA-00-00-00-01", "wired");
    std::string out, err;
    EXPECT_EQ(history(&out, &err), 0);
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wired") + "]");
    EXPECT_EQ(out, kDbg + "open /tmp/lanroster/history_wire_type failed, going to create file.\n");
    EXPECT_EQ(err, "");

    // The same table again: nothing changed, the file is not touched.
    ino_t written = inode_of(root.path(kHistory));
    EXPECT_EQ(history(&out, &err), 0);
    EXPECT_EQ(inode_of(root.path(kHistory)), written);
    EXPECT_EQ(out + err, "");

    // The client turns wireless: corrected in place, and the file is rewritten.
    copy_text_bounded(g_table[0].wire_type, "wireless");
    EXPECT_EQ(history(), 0);
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wireless") + "]");
    EXPECT_NE(inode_of(root.path(kHistory)), written);

    // Types the history does not know never enter it, nor change what it holds.
    copy_text_bounded(g_table[0].wire_type, "UNKNOWN");
    put_client(1, "02-AA-00-00-00-02", "");
    put_client(2, "02-AA-00-00-00-03", "UNKNOWN");
    put_client(3, "02-AA-00-00-00-04", "Wired");
    written = inode_of(root.path(kHistory));
    EXPECT_EQ(history(), 0);
    EXPECT_EQ(inode_of(root.path(kHistory)), written);
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wireless") + "]");
}

TEST_F(StateFiles, RepeatedHistoryUpdatesFollowTheFileAndTheTable)
{
    // Cycles in a row, each after a change of the file by another program, of the table, or of
    // neither: every one must leave the file as a first reading of it would.
    put_client(0, "02-AA-00-00-00-01", "wired");
    put_client(1, "02-AA-00-00-00-02", "wireless");
    const std::string both = "[" + entry("02-AA-00-00-00-01", "wired") + "," +
                             entry("02-AA-00-00-00-02", "wireless") + "]";
    const std::string moved = "[" + entry("02-AA-00-00-00-03", "wired") + "," +
                              entry("02-AA-00-00-00-02", "wireless") + "]";
    struct Step {
        const char *file; // written before the cycle; null leaves it
        int slot;         // table slot whose type changes first, -1 none
        const char *type;
        std::string want;
    } steps[] = {
        {nullptr, -1, "", both},
        {nullptr, -1, "", both},
        {"[{\"mac\":\"02-AA-00-00-00-09\",\"type\":\"wired\"}]", -1, "",
         "[" + entry("02-AA-00-00-00-09", "wired") + "," + entry("02-AA-00-00-00-01", "wired") +
             "," + entry("02-AA-00-00-00-02", "wireless") + "]"},
        {nullptr, -1, "",
         "[" + entry("02-AA-00-00-00-09", "wired") + "," + entry("02-AA-00-00-00-01", "wired") +
             "," + entry("02-AA-00-00-00-02", "wireless") + "]"},
        {nullptr, 1, "wired",
         "[" + entry("02-AA-00-00-00-09", "wired") + "," + entry("02-AA-00-00-00-01", "wired") +
             "," + entry("02-AA-00-00-00-02", "wired") + "]"},
        {nullptr, 1, "wireless",
         "[" + entry("02-AA-00-00-00-09", "wired") + "," + entry("02-AA-00-00-00-01", "wired") +
             "," + entry("02-AA-00-00-00-02", "wireless") + "]"},
        {"[", -1, "", "["}, // unparsable: the update fails and leaves it
        {"[]", -1, "", both},
        {nullptr, -1, "", both},
        // Another program's change that keeps the file's length: one MAC for another.
        {moved.c_str(), -1, "",
         "[" + entry("02-AA-00-00-00-03", "wired") + "," + entry("02-AA-00-00-00-02", "wireless") +
             "," + entry("02-AA-00-00-00-01", "wired") + "]"},
    };
    int n = 0;
    for (const Step &st : steps) {
        if (st.file)
            root.write(kHistory, st.file);
        if (st.slot >= 0)
            copy_text_bounded(g_table[st.slot].wire_type, st.type);
        int r = history();
        EXPECT_EQ(r, std::string(st.file ? st.file : "") == "[" ? -1 : 0) << n;
        EXPECT_EQ(history_text(), st.want) << n;
        ++n;
    }
}

TEST_F(StateFiles, HistoryMergesTheOldFileWithTheTable)
{
    // Old entries keep their place and, without a client, their type (whatever it was); a MAC
    // is matched byte for byte; new clients follow in slot order.
    root.write(kHistory, "[" + entry("02-AA-00-00-00-01", "wired") + ",1,\"x\",null,[]," +
                             entry("02-aa-00-00-00-02", "wired") +
                             ",{\"mac\":5,\"type\":\"wired\"}," +
                             "{\"type\":\"wired\"},{\"mac\":\"02-AA-00-00-00-07\"}," +
                             entry("02-AA-00-00-00-08", "ethernet") + "," +
                             "{\"x\":1,\"type\":\"wired\",\"mac\":\"02-AA-00-00-00-03\"}]\n");
    put_client(0, "02-AA-00-00-00-09", "wireless");
    put_client(1, "02-AA-00-00-00-02", "wireless");
    put_client(2, "02-AA-00-00-00-01", "wireless");
    put_client(3, "02-AA-00-00-00-03", "wired");
    EXPECT_EQ(history(), 0);
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wireless") + "," +
                                  entry("02-aa-00-00-00-02", "wired") + "," +
                                  entry("02-AA-00-00-00-08", "ethernet") + "," +
                                  entry("02-AA-00-00-00-03", "wired") + "," +
                                  entry("02-AA-00-00-00-09", "wireless") + "," +
                                  entry("02-AA-00-00-00-02", "wireless") + "]");

    // Any JSON value that is no array is an empty history.
    root.write(kHistory, "{\"mac\":\"02-AA-00-00-00-01\",\"type\":\"wired\"}");
    memset(g_table, 0, sizeof g_table);
    put_client(0, "02-AA-00-00-00-01", "wireless");
    EXPECT_EQ(history(), 0);
    EXPECT_EQ(history_text(), "[" + entry("02-AA-00-00-00-01", "wireless") + "]");
}

TEST_F(StateFiles, HistoryEntriesAreWrittenMacThenTypeOnly)
{
    // Whatever form an old entry has, a rewrite gives it "mac" and "type" in that order and
    // nothing else; an entry already in that form comes out byte for byte as it went in.
    struct Case {
        std::string old_entry, written;
    } cases[] = {
        {entry("02-AA-00-00-00-01", "wired"), entry("02-AA-00-00-00-01", "wired")},
        {"{\"type\":\"wired\",\"mac\":\"02-AA-00-00-00-02\"}", entry("02-AA-00-00-00-02", "wired")},
        {"{\"mac\":\"02-AA-00-00-00-03\",\"type\":\"x\",\"y\":2}", entry("02-AA-00-00-00-03", "x")},
        {"{\"mac\":\"02-AA-00-00-00-04\",\"y\":[1],\"type\":\"wired\"}",
         entry("02-AA-00-00-00-04", "wired")},
        {"{ \"mac\" : \"02-AA-00-00-00-05\" , \"type\" : \"wireless\" }",
         entry("02-AA-00-00-00-05", "wireless")},
        {"{\"mac\":\"02-AA-00-00-00-06\",\"type\":\"a\\u00e9\\/b\"}",
         entry("02-AA-00-00-00-06", "a\u00e9\\/b")},
    };
    for (const Case &c : cases) {
        root.write(kHistory, "[" + c.old_entry + "]");
        memset(g_table, 0, sizeof g_table);
        put_client(0, "02-AA-00-00-00-09", "wired"); // a new MAC: the file is rewritten
        EXPECT_EQ(history(), 0) << c.old_entry;
        EXPECT_EQ(history_text(), "[" + c.written + "," + entry("02-AA-00-00-00-09", "wired") + "]")
            << c.old_entry;
    }
}

TEST_F(StateFiles, LargeHistoryIsReadWhole)
{
    std::string text = "[";
    for (int i = 0; i < 2000; ++i) {
        char mac[18];
        snprintf(mac, sizeof mac, "02-BB-00-00-%02X-%02X", i / 256, i % 256);
        text += (i ? "," : "") + entry(mac, "wired");
    }
    text += "]";
    ASSERT_GT(text.size(), 65536u);
    root.write(kHistory, text);
    put_client(0, "02-BB-00-00-07-CF", "wireless"); // the last entry
    put_client(1, "02-CC-00-00-00-01", "wired");
    EXPECT_EQ(history(), 0);
    std::string want = text;
    want.replace(want.rfind("wired"), 5, "wireless");
    want.insert(want.size() - 1, "," + entry("02-CC-00-00-00-01", "wired"));
    EXPECT_EQ(history_text(), want);
}

TEST_F(StateFiles, UnusableHistoryFailsAndIsLeftAsItIs)
{
    put_client(0, "02-AA-00-00-00-01", "wired");
    const std::string parse = kErr + "can not parse json_obj\n" + kExitFailed;
    struct Case {
        std::string text;
        std::string out, err;
    } cases[] = {
        // An existing empty file is never filled again.
        {"", kDbg + "fail to get file size\n", kExitFailed},
        {"garbage", "", parse},
        {"[{\"mac\":\"02-AA-00-00-00-01\",", "", parse},
        {std::string(70000, 'x'), "", parse},
        {std::string(100, '[') + std::string(100, ']'), "", parse},
        {"[" + std::string(70000, ' ') + "{\"a\":" + std::string(40, '[') + std::string(40, ']') +
             "}]",
         "", parse},
        // Only the first line is read.
        {"[\n" + entry("02-AA-00-00-00-01", "wired") + "]", "", parse},
    };
    for (const Case &c : cases) {
        root.write(kHistory, c.text);
        std::string out, err;
        EXPECT_EQ(history(&out, &err), -1) << c.text.substr(0, 40);
        EXPECT_EQ(out, c.out) << c.text.substr(0, 40);
        EXPECT_EQ(err, c.err) << c.text.substr(0, 40);
        EXPECT_EQ(history_text(), c.text) << c.text.substr(0, 40);
    }
    // The myself list is written all the same; only the history's failure is reported.
    root.write(kHistory, "");
    log_capture log;
    EXPECT_EQ(save_myself_client_list(g_table), 0);
    log.finish();
    EXPECT_EQ(log.err, kExitFailed + kErr +
                           "update /tmp/lanroster/history_wire_type failed, offline client type "
                           "recognization of link priority will be influenced.\n");
    EXPECT_NE(root.read(kMyself), "");
}
} // namespace
