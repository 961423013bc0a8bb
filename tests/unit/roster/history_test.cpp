// The history of seen clients: reading files of every shape, the 4,096 cap, and when the file
// is written on a steered clock.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <memory>
#include <string>

#include "common/temp_root.h"
#include "core/clock.h"
#include "roster/history.h"

namespace
{
// A MAC as the history keys it: 48 bits with the first octet highest, so the text
// 00-11-22-33-44-55 is 0x001122334455. kMacA is the smaller of the two constants, which the check
// of the row order relies on.
constexpr uint64_t kMacA = 0x001122334455ULL;
constexpr uint64_t kMacB = 0x0011223344AAULL;

// Parses text into a table on the heap. The table comes back even when the parse fails, so a
// caller can check what a refused text leaves in it; ok, when given, receives the parser's
// verdict.
std::unique_ptr<history_table> parsed(const std::string &text, bool *ok = nullptr)
{
    auto t = std::make_unique<history_table>();
    bool r = history_parse(text.data(), text.size(), *t);
    if (ok)
        *ok = r;
    return t;
}

TEST(HistoryParse, KeepsWhatIsUsableOfEachElement)
{
    // Repairs worth tracing: first_seen "1" is a string and counts as absent, so it takes
    // last_seen, 9. Times of -5 and 3.5 both become 0. A first of 50 after a last of 40 becomes
    // 40. The MAC listed three times ends with the smallest first (5), the largest last (30), and
    // the name of the entry last seen at 30, though that one is neither first nor last in the
    // text.
    struct Case {
        const char *what;
        std::string text;
        bool ok;
        int count;
        int64_t first, last; // of kMacA when count > 0
        const char *name;
    } cases[] = {
        {"a plain entry",
         R"({"clients":[{"mac":"00-11-22-33-44-55","first_seen":100,"last_seen":200,"name":"tv","vendor":"V"}]})",
         true, 1, 100, 200, "tv"},
        {"colons and lower case",
         R"({"clients":[{"mac":"00:11:22:33:44:55","first_seen":1,"last_seen":2}]})", true, 1, 1, 2,
         ""},
        {"wrong types read as absent",
         R"({"clients":[{"mac":"00-11-22-33-44-55","first_seen":"1","last_seen":9,"name":7,"vendor":[]}]})",
         true, 1, 9, 9, ""},
        {"negative and fractional times",
         R"({"clients":[{"mac":"00-11-22-33-44-55","first_seen":-5,"last_seen":3.5}]})", true, 1, 0,
         0, ""},
        {"first after last is put back",
         R"({"clients":[{"mac":"00-11-22-33-44-55","first_seen":50,"last_seen":40}]})", true, 1, 40,
         40, ""},
        {"a MAC twice: earliest first, latest name",
         R"({"clients":[{"mac":"00-11-22-33-44-55","first_seen":10,"last_seen":20,"name":"old"},)"
         R"({"mac":"00:11:22:33:44:55","first_seen":15,"last_seen":30,"name":"new"},)"
         R"({"mac":"00-11-22-33-44-55","first_seen":5,"last_seen":25,"name":"mid"}]})",
         true, 1, 5, 30, "new"},
        {"unusable elements are dropped",
         R"({"clients":[1,"x",null,{},{"mac":5},{"mac":"00-11-22-33-44"},{"mac":"00-11-22-33-44-55-66"},)"
         R"({"mac":"0011.2233.4455"},{"mac":"00-11-22-33-44-55","last_seen":1}]})",
         true, 1, 1, 1, ""},
        {"an empty list", R"({"clients":[]})", true, 0, 0, 0, ""},
        {"no clients member", R"({"other":[]})", false, 0, 0, 0, ""},
        {"clients not a list", R"({"clients":{}})", false, 0, 0, 0, ""},
        {"a list at the top", R"([])", false, 0, 0, 0, ""},
        {"cut in half", R"({"clients":[{"mac":"00-11-22-33-44-55","first_se)", false, 0, 0, 0, ""},
        {"garbage", "\x7f\x45\x4c\x46\x02\x01\x01", false, 0, 0, 0, ""},
        {"an empty file", "", false, 0, 0, 0, ""},
        {"trailing garbage", R"({"clients":[]} x)", false, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        bool ok = false;
        auto t = parsed(c.text, &ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Checked for refused texts too: a failed parse must leave no entries behind. It is an
        // ASSERT because the lookup below needs the entry.
        ASSERT_EQ(t->count, c.count) << c.what;
        if (c.count == 0)
            continue;
        history_entry *e = history_find(*t, kMacA);
        ASSERT_NE(e, nullptr) << c.what;
        EXPECT_EQ(e->first_seen, c.first) << c.what;
        EXPECT_EQ(e->last_seen, c.last) << c.what;
        EXPECT_STREQ(e->name, c.name) << c.what;
    }
}

TEST(HistoryParse, HundredThousandEntriesKeepTheMostRecent4096)
{
    std::string text = "{\"clients\":[";
    const int n = 100000;
    // 7919 shares no factor with 100000, so i * 7919 % n gives each value from 0 to 99999 exactly
    // once. The largest product, 99999 * 7919, is about 792 million and fits an int.
    for (int i = 0; i < n; ++i) {
        char e[160];
        // Spread the seen times so that the most recent ones are not the last in the file.
        int seen = (i * 7919) % n;
        // The low three octets carry i, so every MAC is different: 99999 is 0x01869F and gives
        // 02-00-00-01-86-9F. last_seen runs from 1 to 100000.
        snprintf(e, sizeof e,
                 "%s{\"mac\":\"02-00-00-%02X-%02X-%02X\",\"first_seen\":1,\"last_seen\":%d,"
                 "\"name\":\"h%d\"}",
                 i ? "," : "", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF, seen + 1, i);
        text += e;
    }
    text += "]}";
    bool ok = false;
    auto t = parsed(text, &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(t->count, kHistoryMax);
    for (int i = 0; i < t->count; ++i) {
        // The last_seen values are distinct, so with 4096 rows the most recent ones are 95905 to
        // 100000, all above 100000 - 4096 = 95904. One older row kept by mistake would fail here.
        EXPECT_GT(t->rows[i].last_seen, n - kHistoryMax) << i;
        if (i > 0) {
            // Strictly less, not less or equal: one comparison covers both the order and the
            // absence of duplicates.
            EXPECT_LT(t->rows[i - 1].mac, t->rows[i].mac) << "sorted, no MAC twice";
        }
    }
}

TEST(HistoryTable, TouchForgetAndTheCap)
{
    auto t = std::make_unique<history_table>();
    t->count = 0;
    // The first number is the date on the wall clock, the second the sighting on the monotonic
    // clock. This test keeps them equal; the next one pulls them apart.
    history_entry *e = history_touch(*t, kMacB, 100, 100, "phone", "V");
    EXPECT_EQ(e->first_seen, 100);
    // A second touch of the same MAC updates its row instead of adding one: last_seen moves to
    // 150, first_seen stays at 100.
    e = history_touch(*t, kMacB, 150, 150, "", "");
    EXPECT_EQ(e->first_seen, 100);
    EXPECT_EQ(e->last_seen, 150);
    EXPECT_STREQ(e->name, "phone") << "an empty name keeps the remembered one";
    // kMacA is touched second but is the smaller MAC, so finding it in rows[0] shows that a new
    // row is inserted in order and not appended.
    history_touch(*t, kMacA, 120, 120, "tv", "");
    ASSERT_EQ(t->count, 2);
    EXPECT_EQ(t->rows[0].mac, kMacA) << "kept in MAC order";
    // The result tells whether there was a row to remove, so the second call for the same MAC
    // returns false.
    EXPECT_TRUE(history_forget(*t, kMacA));
    EXPECT_FALSE(history_forget(*t, kMacA));
    EXPECT_EQ(t->count, 1);

    // Full: each new MAC replaces the least recently seen one.
    t->count = 0;
    for (int i = 0; i < kHistoryMax; ++i) {
        // 31 shares no factor with 5000 and i stays below 5000, so all times differ. Only i = 0
        // gives 1000, which leaves exactly one least recently seen row, and the times do not
        // follow the MAC order.
        int64_t at = 1000 + (i * 31) % 5000;
        history_touch(*t, 0x020000000000ULL + static_cast<uint64_t>(i), at, at, "", "");
    }
    ASSERT_EQ(t->count, kHistoryMax);
    // Picks out the row seen at 1000 before the next touch, which must replace it.
    uint64_t oldest = 0;
    for (int i = 0; i < t->count; ++i)
        if (t->rows[i].last_seen == 1000)
            oldest = t->rows[i].mac;
    history_touch(*t, 0x030000000000ULL, 9000, 9000, "", "");
    EXPECT_EQ(t->count, kHistoryMax);
    EXPECT_EQ(history_find(*t, oldest), nullptr);
    EXPECT_NE(history_find(*t, 0x030000000000ULL), nullptr);
}

// A full table of two clients loaded from the file and the rest seen in this run while the date
// went backwards: room is made from the loaded ones first, then from the earliest sighting on the
// monotonic clock, which here has the latest date.
TEST(HistoryTable, RoomIsMadeInTheOrderOfTheSightingsNotOfTheirDates)
{
    auto t =
        parsed(R"({"clients":[{"mac":"01-00-00-00-00-01","first_seen":1,"last_seen":2000000001},)"
               R"({"mac":"01-00-00-00-00-02","first_seen":1,"last_seen":2000000000}]})");
    ASSERT_EQ(t->count, 2);
    // Dates fall from 5000 while the monotonic times rise from 100. The row of i = 0 thus has the
    // latest date of this run but the earliest sighting, so ordering by date would remove the
    // wrong end.
    for (int i = 0; i < kHistoryMax - 2; ++i)
        history_touch(*t, 0x020000000000ULL + static_cast<uint64_t>(i), 5000 - i, 100 + i, "", "");
    ASSERT_EQ(t->count, kHistoryMax);
    // The expected order of removal. The two loaded rows go first although their dates are far
    // later than the others; between them the smaller last_seen decides, so ...02 (2000000000)
    // goes before ...01 (2000000001). Then come the rows of this run by monotonic time, 100 and
    // 101.
    struct Step {
        uint64_t gone;
    } steps[] = {
        {0x010000000002ULL}, {0x010000000001ULL}, {0x020000000000ULL}, {0x020000000001ULL}};
    uint64_t mac = 0x030000000000ULL;
    for (const Step &st : steps) {
        // The row must still be there just before the touch; otherwise its absence afterwards
        // could come from an earlier step having removed too much.
        ASSERT_NE(history_find(*t, st.gone), nullptr);
        // The newcomer's date of 1 is the oldest in the table, but its monotonic time of 100000 is
        // the latest, so it is not the one removed in the next steps.
        history_touch(*t, mac++, 1, 100000, "", "");
        EXPECT_EQ(history_find(*t, st.gone), nullptr) << std::hex << st.gone;
        EXPECT_EQ(t->count, kHistoryMax);
    }
}

TEST(HistoryPath, OnlyPlainAbsolutePathsAreWritten)
{
    // The refused paths each break one rule: relative, a dot or empty segment, no file name at the
    // end, or a character such as a space, newline, semicolon, dollar sign or parenthesis.
    struct Case {
        const char *path;
        bool ok;
    } cases[] = {
        {"/etc/lanroster/history.json", true},
        {"/tmp/h.json", true},
        {"/overlay/roster-1_a.json", true},
        {"etc/history.json", false},
        {"/etc/../root/.ssh/authorized_keys", false},
        {"/etc/./history.json", false},
        {"/etc//history.json", false},
        {"/etc/lanroster/", false},
        {"/", false},
        {"", false},
        {"/etc/history.json;reboot", false},
        {"/etc/history\n.json", false},
        {"/etc/hist ory.json", false},
        {"/$(reboot)", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(history_path_acceptable(c.path), c.ok) << c.path;
    // 201 characters, each of them acceptable in itself, so only the length can be the reason for
    // the refusal.
    std::string long_path = "/" + std::string(200, 'a');
    EXPECT_FALSE(history_path_acceptable(long_path.c_str()));
    EXPECT_FALSE(history_path_acceptable(nullptr));
}

// The history, its dirty flag and its write count are globals shared by all tests in the process,
// so each test here starts by resetting them. Files go to a temporary root, and the clock moves
// only when a test moves it.
class HistoryFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Both clocks take microseconds. The wall clock starts at 1700000000 s and the monotonic
        // one at 5000 s, far enough apart that mixing them up shows in the results.
        clock_steer(1700000000LL * 1000000, 5000LL * 1000000);
        roster_history.count = 0;
        history_dirty = 0;
        history_write_count = 0;
    }
    void TearDown() override { clock_release(); }
    // Replaces the whole config file. The tests call history_start afterwards, which is what picks
    // up the new path and interval.
    void settings(const std::string &body) { root.write("/etc/config/lanroster", body); }
    temp_root root;
};

TEST_F(HistoryFile, WritesAtMostOncePerIntervalAndAtTheEnd)
{
    settings("config history 'history'\n\toption path '/tmp/h/history.json'\n"
             "\toption interval '60'\n");
    history_start();
    EXPECT_STREQ(history_path(), "/tmp/h/history.json");
    EXPECT_EQ(history_interval(), 60);
    // With changes pending from +0, the first write comes at +60 and not at +59. The change at +61
    // waits until +120, a full 60 s after that write. At +220 nothing is pending, so the elapsed
    // interval alone writes nothing; a change at the same moment is then written at once. The
    // change at +230 is only 10 s after the last write and stays pending.
    struct Step {
        int64_t advance_s;
        bool change;
        int writes;
    } steps[] = {
        {0, true, 0},   {30, true, 0}, {29, true, 0},   {1, true, 1}, {1, true, 1},
        {58, false, 1}, {1, true, 2},  {100, false, 2}, {0, true, 3}, {10, true, 3},
    };
    int64_t at = 0;
    for (const Step &s : steps) {
        clock_advance(s.advance_s * 1000000);
        at += s.advance_s;
        if (s.change) {
            history_touch(roster_history, kMacA, 1700000000 + at, 1700000000 + at, "tv", "");
            history_dirty = 1;
        }
        history_save_due();
        EXPECT_EQ(history_write_count, s.writes) << "at +" << at << " s";
    }
    // Does not wait for the interval: the change of +230 is written 10 s after the previous write.
    // It still needs a pending change, as the second call shows.
    history_save_now();
    EXPECT_EQ(history_write_count, 4) << "the clean exit writes what changed";
    history_save_now();
    EXPECT_EQ(history_write_count, 4) << "nothing changed since";

    std::string text = root.read("/tmp/h/history.json");
    auto t = parsed(text);
    ASSERT_EQ(t->count, 1) << text;
    // Still the time of the first touch at +0; the later touches moved only last_seen, to +230.
    EXPECT_EQ(t->rows[0].first_seen, 1700000000);
    EXPECT_EQ(t->rows[0].last_seen, 1700000000 + at);
    EXPECT_STREQ(t->rows[0].name, "tv");
}

// The interval is time that really passed: NTP setting the date years on at boot does not
// write the file early, nor does a date set back hold the write off.
TEST_F(HistoryFile, IntervalIgnoresStepsOfTheWallClock)
{
    settings("config history 'history'\n\toption path '/tmp/h/history.json'\n"
             "\toption interval '60'\n");
    history_start();
    // The wall clock jumps 26 years ahead, yet the first write waits for 1 + 58 + 1 = 60 s of
    // monotonic time. Set back an hour, the next write still comes after 60 s. A day's jump with
    // only 30 s passed writes nothing.
    struct Step {
        int64_t wall_step_s, advance_s;
        int writes;
    } steps[] = {
        {86400LL * 365 * 26, 1, 0}, {0, 58, 0}, {0, 1, 1}, {-3600, 60, 2}, {86400, 30, 2},
    };
    for (const Step &s : steps) {
        clock_step_wall(s.wall_step_s * 1000000);
        clock_advance(s.advance_s * 1000000);
        history_touch(roster_history, kMacA, clock_wall_seconds(), clock_monotonic_seconds(), "tv",
                      "");
        history_dirty = 1;
        history_save_due();
        EXPECT_EQ(history_write_count, s.writes) << "step " << s.wall_step_s;
    }
}

// The file is written as text; it must be what json-c itself writes for the same document, so
// that names with quotes, slashes or control characters come back as they went in.
TEST_F(HistoryFile, WrittenTextIsJsonCsOwnForm)
{
    settings("config history 'history'\n\toption path '/tmp/h/history.json'\n");
    history_start();
    const char *names[] = {"", "tv", "a\"b\\c/d", "tab\there\nline", "\x01\x1f\x7f", "caf\xc3\xa9"};
    uint64_t mac = kMacA;
    // The MACs count up in step with the names, and rows are kept in MAC order, so row i of the
    // file read back belongs to names[i].
    for (const char *n : names)
        history_touch(roster_history, mac++, 1700000000, 1700000000, n, n[0] ? "Vendor \"X\"" : "");
    history_dirty = 1;
    history_save_now();
    std::string text = root.read("/tmp/h/history.json");
    json_object *doc = json_tokener_parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    // Compared byte for byte, so spacing, member order and escaping must all match. The string
    // belongs to doc, which is why doc is released only after this.
    EXPECT_EQ(text, json_object_to_json_string_ext(doc, JSON_C_TO_STRING_PLAIN));
    json_object_put(doc);
    auto t = parsed(text);
    ASSERT_EQ(t->count, 6) << text;
    for (int i = 0; i < 6; ++i)
        EXPECT_STREQ(t->rows[i].name, names[i]) << i;

    // An emptied history is still written, as an empty list; that is a form the parser accepts,
    // unlike an empty file.
    roster_history.count = 0;
    history_dirty = 1;
    history_save_now();
    EXPECT_EQ(root.read("/tmp/h/history.json"), "{\"clients\":[]}");
}

TEST_F(HistoryFile, DefaultsWithoutSettingsAndForUnusableOnes)
{
    // An option that is missing or unusable falls back to its default, while an interval as short
    // as 5 s is taken as given.
    struct Case {
        std::string config;
        const char *path;
        int64_t interval;
    } cases[] = {
        {"", kHistoryDefaultPath, kHistoryDefaultInterval},
        {"config history 'history'\n", kHistoryDefaultPath, kHistoryDefaultInterval},
        {"config history 'history'\n\toption path '/etc/../x'\n\toption interval 'soon'\n",
         kHistoryDefaultPath, kHistoryDefaultInterval},
        {"config history 'history'\n\toption interval '-1'\n", kHistoryDefaultPath,
         kHistoryDefaultInterval},
        {"config history 'history'\n\toption path '/tmp/a.json'\n\toption interval '5'\n",
         "/tmp/a.json", 5},
    };
    for (const Case &c : cases) {
        settings(c.config);
        history_start();
        EXPECT_STREQ(history_path(), c.path) << c.config;
        EXPECT_EQ(history_interval(), c.interval) << c.config;
    }
    EXPECT_TRUE(root.exists("/etc/lanroster")) << "the default's folder is made";
}

TEST_F(HistoryFile, DamagedFilesAreSetAsideAndTheStartGoesOn)
{
    const std::string good =
        R"({"clients":[{"mac":"00-11-22-33-44-55","first_seen":100,"last_seen":200,"name":"tv","vendor":""}]})";
    // The half file ends inside its only entry, so nothing can be saved from it. The garbage
    // starts with a zero byte and therefore needs its length, 11, given explicitly. The last case
    // has the right outer shape but no usable entry, and that counts as damaged too.
    struct Case {
        const char *what;
        std::string text;
        bool damaged;
        int count;
    } cases[] = {
        {"a good file", good, false, 1},
        {"cut in half", good.substr(0, good.size() / 2), true, 0},
        {"garbage", std::string("\0\1\2garbage\xff", 11), true, 0},
        {"empty", "", true, 0},
        {"valid JSON of another shape", "[1,2,3]", true, 0},
        {"the shape of a history, no client in it", R"({"clients":[{},{"mac":"x"},1)", true, 0},
    };
    settings("config history 'history'\n\toption path '/tmp/history.json'\n");
    for (const Case &c : cases) {
        root.write("/tmp/history.json", c.text);
        // Removes what an earlier case set aside, so that the check below speaks of this case
        // alone.
        if (root.exists("/tmp/history.json.damaged"))
            std::remove(root.path("/tmp/history.json.damaged").c_str());
        history_start();
        EXPECT_EQ(roster_history.count, c.count) << c.what;
        EXPECT_EQ(root.exists("/tmp/history.json.damaged"), c.damaged) << c.what;
        // A damaged file is moved, not copied: exactly one of the two names exists after the
        // start.
        EXPECT_EQ(root.exists("/tmp/history.json"), !c.damaged) << c.what;
        if (c.damaged) {
            EXPECT_EQ(root.read("/tmp/history.json.damaged"), c.text) << c.what;
        }
    }
}
} // namespace

namespace
{
// A name written raw by an older daemon (CP850 "BÜRO-PC"), an element damaged in place and one
// of the wrong shape: each loses at most itself, every other first sighting is kept.
TEST_F(HistoryFile, ABadEntryLosesOnlyItself)
{
    const std::string a =
        R"({"mac":"00-11-22-33-44-55","first_seen":100,"last_seen":200,"name":"tv","vendor":""})";
    // An ordinary literal, because a raw string would keep \x9a as four characters. The byte 0x9a
    // on its own is not valid UTF-8, so the name is expected back with U+FFFD, the bytes EF BF BD,
    // in its place.
    const std::string b = "{\"mac\":\"00-11-22-33-44-AA\",\"first_seen\":300,\"last_seen\":400,"
                          "\"name\":\"B\x9aRO-PC\",\"vendor\":\"\"}";
    const std::string c =
        R"({"mac":"00-11-22-33-44-CC","first_seen":500,"last_seen":600,"name":"pad","vendor":""})";
    // In the first four cases entry c stands after the damage, so finding it shows that reading
    // picks up again at the next element. In the last one the text breaks off inside a third entry
    // and the two whole ones before it are kept.
    struct Case {
        const char *what;
        std::string text;
        int count;
        const char *name_b; // null: b is not in the text
    } cases[] = {
        {"a raw OEM name", "{\"clients\":[" + a + "," + b + "," + c + "]}", 3,
         "B\xef\xbf\xbdRO-PC"},
        {"a number cut short",
         "{\"clients\":[" + a + R"(,{"mac":"00-11-22-33-44-BB","first_seen":3x},)" + c + "]}", 2,
         nullptr},
        {"a bare word between entries", "{\"clients\":[" + a + ",nonsense," + c + "]}", 2, nullptr},
        {"a stray bracket", "{\"clients\":[" + a + ",{\"mac\":]," + c + "]}", 2, nullptr},
        {"the file cut after two entries", "{\"clients\":[" + a + "," + c + ",{\"mac\":\"00-1", 2,
         nullptr},
    };
    settings("config history 'history'\n\toption path '/tmp/history.json'\n");
    for (const Case &k : cases) {
        root.write("/tmp/history.json", k.text);
        history_start();
        // One usable entry is enough to keep the file in place; setting aside is for files that
        // yield none.
        EXPECT_FALSE(root.exists("/tmp/history.json.damaged")) << k.what;
        EXPECT_TRUE(root.exists("/tmp/history.json")) << k.what;
        EXPECT_EQ(history_dirty, 1) << k.what << ": the repaired history is written back";
        ASSERT_EQ(roster_history.count, k.count) << k.what;
        history_entry *ea = history_find(roster_history, kMacA);
        history_entry *ec = history_find(roster_history, 0x0011223344CCULL);
        ASSERT_TRUE(ea && ec) << k.what;
        EXPECT_EQ(ea->first_seen, 100) << k.what;
        EXPECT_EQ(ec->first_seen, 500) << k.what;
        EXPECT_STREQ(ec->name, "pad") << k.what;
        // Only the first case contains b. There the bad byte costs one character of the name,
        // while the entry and its first_seen of 300 survive.
        if (k.name_b) {
            history_entry *eb = history_find(roster_history, kMacB);
            ASSERT_TRUE(eb) << k.what;
            EXPECT_EQ(eb->first_seen, 300) << k.what;
            EXPECT_STREQ(eb->name, k.name_b) << k.what;
        }
    }
}
} // namespace
