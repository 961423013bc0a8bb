// The MAC-to-hostname cache on a steered clock: freshness, expiry while walking, the size
// bound and its choice of victim, refreshes in place, long and odd names, the debug listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "hostlookup/host_cache.h"
#include "hostlookup/name_query.h"
#include "log/log.h"

namespace
{

// Entries keep their time of storing as a uint32_t, which the tests compare with kT0 cast to that
// type; kT0 plus the longest offset used here, 100000, still fits.
constexpr int64_t kT0 = 1700000000; // seconds

struct mac6 {
    uint8_t b[6];
};
// The index fills the last three bytes, so indexes below 1 << 24 give distinct MACs: 0x0a1b2c
// becomes 02-00-00-0a-1b-2c and 1000 (0x3e8) becomes 02-00-00-00-03-e8.
mac6 mac_of(unsigned i)
{
    return mac6{{0x02, 0x00, 0x00, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                 static_cast<uint8_t>(i)}};
}

class HostCache : public ::testing::Test
{
  protected:
    // The cache is a global list, so entries left over from elsewhere must go before the clock is
    // set and the first name is stored.
    void SetUp() override
    {
        clear();
        at(0);
        initProtocolList();
    }
    void TearDown() override
    {
        clear();
        clock_release();
    }
    // Ends because removing the head moves mac_host_head on to the next entry. Going through
    // removeMACHost instead of resetting the pointer also brings mac_host_table_num down with the
    // list.
    static void clear()
    {
        while (mac_host_head)
            removeMACHost(nullptr, mac_host_head);
    }
    // Both clocks at kT0 + seconds, so a stored second reads the same on either.
    static void at(int64_t seconds)
    {
        // The clock takes microseconds. Setting both clocks also undoes whatever a former test
        // case did to either of them.
        clock_steer((kT0 + seconds) * 1000000, (kT0 + seconds) * 1000000);
    }
    // Many callers pass a temporary string that is gone when the call returns, so later reads of
    // an entry's name rely on the cache holding its own copy.
    static void add(unsigned i, const std::string &name, host_protocol *p = nullptr)
    {
        mac6 m = mac_of(i);
        addMACHost(name.c_str(), static_cast<int32_t>(name.size()), m.b, p);
    }
    // Not a passive read: the walk to the entry removes expired ones on its way, so a call can
    // change the list and the count.
    static mac_host_entry *find(unsigned i, int *fresh = nullptr)
    {
        mac6 m = mac_of(i);
        // Neither of the flag's two values, so a lookup that never writes the flag shows up as -1.
        int f = -1;
        mac_host_entry *e = findMACHost(m.b, &f);
        if (fresh)
            *fresh = f;
        return e;
    }
    // The names in list order.
    static std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const mac_host_entry *e = mac_host_head; e; e = e->next)
            out.emplace_back(e->name);
        return out;
    }
    static int32_t walked_count()
    {
        int32_t n = 0;
        for (const mac_host_entry *e = mac_host_head; e; e = e->next)
            ++n;
        return n;
    }
};

TEST_F(HostCache, FreshnessByAge)
{
    // A name is fresh up to 59 seconds and no longer at 60. The ages above 1800 are past expiry,
    // yet the entry is found because it is itself the one asked for.
    struct Case {
        int64_t age;
        int fresh;
    } cases[] = {{0, 1}, {1, 1}, {59, 1}, {60, 0}, {61, 0}, {1800, 0}, {1801, 0}, {100000, 0}};
    for (const Case &c : cases) {
        clear();
        at(0);
        add(1, "laptop");
        at(c.age);
        int fresh = -1;
        mac_host_entry *e = find(1, &fresh);
        ASSERT_NE(e, nullptr) << "age " << c.age << ": the entry asked for is always found";
        EXPECT_STREQ(e->name, "laptop");
        EXPECT_EQ(fresh, c.fresh) << "age " << c.age;
        EXPECT_EQ(mac_host_table_num, 1);
    }
}

// A router's wall clock steps at boot (build date to NTP time) and may step back: a name's age
// is what really passed, whatever the date did meanwhile.
TEST_F(HostCache, AgesIgnoreStepsOfTheWallClock)
{
    // The step moves the wall clock alone. An age taken from it would come out negative or far too
    // large, for example 86430 seconds instead of 30 in the third case.
    struct Case {
        const char *what;
        int64_t step; // seconds the wall clock moves just after the store
    } cases[] = {
        {"back an hour", -3600},
        {"back to the year 2000", 946684800 - kT0},
        {"forward a day", 86400},
        {"forward from the year 2000 to now", kT0 - 946684800},
    };
    for (const Case &c : cases) {
        clear();
        // Puts both clocks back together; the step of the case before would otherwise carry over.
        at(0);
        add(1, "laptop");
        clock_step_wall(c.step * 1000000);
        int fresh = -1;
        clock_advance(30 * 1000000LL);
        ASSERT_NE(find(1, &fresh), nullptr) << c.what;
        EXPECT_EQ(fresh, 1) << c.what << ": 30 s old";
        // 30 + 31 = 61 seconds since the store, just past the limit of 60.
        clock_advance(31 * 1000000LL);
        ASSERT_NE(find(1, &fresh), nullptr) << c.what;
        EXPECT_EQ(fresh, 0) << c.what << ": 61 s old";
        // Goes behind "laptop" in the list, so looking it up later has to walk past the older
        // entry.
        add(2, "phone");
        // "laptop" is now 61 + 1800 = 1861 seconds old and is dropped on the way, while "phone" is
        // exactly 1800 and stays.
        clock_advance(1800 * 1000000LL);
        ASSERT_NE(find(2), nullptr) << c.what;
        EXPECT_EQ(names(), (std::vector<std::string>{"phone"})) << c.what << ": 1,861 s old";
    }
}

TEST_F(HostCache, UnknownMacIsNotFoundAndNotFresh)
{
    add(1, "a");
    int fresh = -1;
    EXPECT_EQ(find(2, &fresh), nullptr);
    // A miss writes 0 to the flag instead of leaving the -1 it came with.
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(findMACHost(nullptr, &fresh), nullptr);
    EXPECT_EQ(find(1, nullptr), mac_host_head) << "the fresh flag is optional";
}

TEST_F(HostCache, LookupDoesNotRefresh)
{
    add(1, "a");
    // A hit at second 1000 must leave the stored time at kT0. Had it refreshed the entry, the age
    // at second 1801 would be 801 and "a" would survive the last lookup.
    at(1000);
    ASSERT_NE(find(1), nullptr);
    EXPECT_EQ(mac_host_head->stored_time, static_cast<uint32_t>(kT0));
    at(1801);
    add(2, "b");
    mac_host_entry *b = find(2);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, mac_host_head);
    EXPECT_EQ(names(), (std::vector<std::string>{"b"})) << "walked past and expired";
}

TEST_F(HostCache, ExpiredEntriesGoWhenWalkedPast)
{
    // Entries stored at the given seconds, in list order; then a lookup at second 2000.
    struct Case {
        const char *what;
        std::vector<int64_t> stored;
        unsigned lookup;
        bool found;
        std::vector<std::string> left;
    } cases[] = {
        {"expired head", {0, 500, 500}, 2, true, {"n1", "n2"}},
        {"two expired in a row, then the target", {0, 100, 500}, 2, true, {"n2"}},
        {"expired in the middle", {500, 100, 500}, 2, true, {"n0", "n2"}},
        {"an expired target is returned and kept", {0, 0, 0}, 0, true, {"n0", "n1", "n2"}},
        {"entries after the target are not walked", {500, 0, 0}, 0, true, {"n0", "n1", "n2"}},
        {"a miss walks the whole list", {0, 500, 100}, 7, false, {"n1"}},
        {"exactly 1800 seconds is kept", {200, 199, 500}, 7, false, {"n0", "n2"}},
    };
    // The cases turn on two rules: an entry is dropped once it is older than 1800 seconds, and the
    // walk stops at the target. At second 2000 an entry stored at 200 is 1800 seconds old and
    // stays; one stored at 199 is 1801 and goes.
    for (const Case &c : cases) {
        clear();
        for (unsigned i = 0; i < c.stored.size(); ++i) {
            // The stored times may run backwards, as in {500, 100, 500}; the list keeps the order
            // of the calls, not that of the times.
            at(c.stored[i]);
            add(i, "n" + std::to_string(i));
        }
        at(2000);
        EXPECT_EQ(find(c.lookup) != nullptr, c.found) << c.what;
        EXPECT_EQ(names(), c.left) << c.what;
        // The count is kept apart from the list, so it is compared with a real walk after entries
        // have gone.
        EXPECT_EQ(mac_host_table_num, walked_count()) << c.what;
    }
}

TEST_F(HostCache, RefreshReplacesInPlace)
{
    host_protocol *nb = protocol_windows, *md = protocol_linux;
    add(1, "one", nb);
    add(2, "two", md);
    add(3, "three");
    at(30);
    // Passes no protocol, which must not wipe the one stored with "two"; the later call with a
    // protocol does replace it.
    add(2, "second");
    EXPECT_EQ(names(), (std::vector<std::string>{"one", "second", "three"}));
    EXPECT_EQ(mac_host_table_num, 3);
    mac_host_entry *e = find(2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name_len, 6);
    EXPECT_EQ(e->stored_time, static_cast<uint32_t>(kT0 + 30));
    EXPECT_EQ(e->protocol, md) << "a null protocol keeps the one found before";
    add(2, "again", nb);
    EXPECT_EQ(find(2)->protocol, nb);
    // Entry 3 never had a protocol, so a refresh without one leaves it null.
    add(3, "lease");
    EXPECT_EQ(find(3)->protocol, nullptr);
}

TEST_F(HostCache, NothingStoredWithoutAName)
{
    mac6 m = mac_of(1);
    // Each call lacks one thing the cache needs: the name, a positive length (zero, then
    // negative), any text before the terminator, and the MAC.
    addMACHost(nullptr, 5, m.b, nullptr);
    addMACHost("abc", 0, m.b, nullptr);
    addMACHost("abc", -3, m.b, nullptr);
    addMACHost("", 4, m.b, nullptr);
    addMACHost("abc", 3, nullptr, nullptr);
    EXPECT_EQ(mac_host_head, nullptr);
    EXPECT_EQ(mac_host_table_num, 0);
}

TEST_F(HostCache, NamesAreKeptAsBytesAndBounded)
{
    // The length counts unless a NUL comes first: "abcdef" with 3 gives "abc", and "ab\0cd" with 5
    // gives "ab". Control and non-ASCII bytes pass unchanged, and 300 characters are cut to
    // kMacHostNameMax.
    struct Case {
        std::string name;
        int32_t len;
        std::string want;
    } cases[] = {
        {std::string(70, 'x'), 70, std::string(70, 'x')},
        {"abcdef", 3, "abc"},
        {std::string("ab\0cd", 5), 5, "ab"},
        {"say \"hi\"\t\x01\xff\xfe", 12, "say \"hi\"\t\x01\xff\xfe"},
        {std::string(300, 'y'), 300, std::string(kMacHostNameMax, 'y')},
        {std::string(kMacHostNameMax, 'z'), kMacHostNameMax, std::string(kMacHostNameMax, 'z')},
    };
    unsigned i = 0;
    for (const Case &c : cases) {
        // An exact-size copy: the cache must not read past what the caller has.
        std::vector<char> bytes(c.name.begin(), c.name.end());
        mac6 m = mac_of(++i);
        // The vector holds no terminating NUL, so only the length passed tells the cache where to
        // stop.
        addMACHost(bytes.data(), c.len, m.b, nullptr);
        mac_host_entry *e = find(i);
        ASSERT_NE(e, nullptr) << i;
        EXPECT_EQ(std::string(e->name), c.want) << i;
        EXPECT_EQ(e->name_len, static_cast<int32_t>(c.want.size())) << i;
    }
}

TEST_F(HostCache, ARefreshedEntryHoldsExactlyItsNewName)
{
    // Each name a text of its own length: one longer or shorter than the one it replaces, the
    // longest, one cut at the bound, and a refresh with the entry's own name.
    add(1, "first");
    // A second entry behind the first, so that a refresh which moved entry 1 to the end would
    // change the order of the names.
    add(2, "second");
    const std::string longest(kMacHostNameMax, 'L');
    struct Case {
        std::string name;
        std::string want;
    } cases[] = {
        {"a", "a"},
        {std::string(70, 'x'), std::string(70, 'x')},
        {"tv", "tv"},
        {longest, longest},
        {longest + "cut", longest},
        {"nas-\xc3\xa9", "nas-\xc3\xa9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        add(1, c.name);
        mac_host_entry *e = find(1);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(std::string(e->name), c.want);
        EXPECT_EQ(e->name_len, static_cast<int32_t>(c.want.size()));
        // The source is the entry's own text, so the cache must not give up or overwrite the old
        // name before it has taken the new one. The entry is then looked up afresh instead of
        // through e.
        addMACHost(e->name, e->name_len, e->mac, nullptr);
        EXPECT_EQ(std::string(find(1)->name), c.want);
        EXPECT_EQ(names(), (std::vector<std::string>{c.want, "second"}))
            << "the entry kept its place";
        EXPECT_EQ(mac_host_table_num, 2);
    }
}

TEST_F(HostCache, SizeBoundDropsOne)
{
    // All in one second: the first entry goes.
    for (unsigned i = 0; i < 257; ++i)
        add(i, "h" + std::to_string(i));
    EXPECT_EQ(mac_host_table_num, 256);
    EXPECT_EQ(walked_count(), 256);
    // No entry was stored before the current second, so there is no victim of the usual kind and
    // the head goes. The clock stands still, so expiry plays no part.
    EXPECT_EQ(find(0), nullptr);
    EXPECT_NE(find(1), nullptr);
    EXPECT_NE(find(256), nullptr);
}

TEST_F(HostCache, SizeBoundTakesTheLastEntryStoredBeforeNow)
{
    // Entry i stored at second i; the 257th at second 300.  The victim is the last entry in
    // list order stored before now, entry 255, not the oldest.
    for (unsigned i = 0; i < 256; ++i) {
        at(i);
        add(i, "h" + std::to_string(i));
    }
    // The oldest entry is 300 seconds old, far from expiry, so only the size bound can remove
    // anything here.
    at(300);
    add(1000, "new");
    EXPECT_EQ(mac_host_table_num, 256);
    EXPECT_EQ(find(255), nullptr);
    EXPECT_NE(find(0), nullptr);
    EXPECT_NE(find(254), nullptr);
    EXPECT_NE(find(1000), nullptr);

    // Entries of the current second are passed over: with the last two stored now, the one
    // before them goes.
    clear();
    for (unsigned i = 0; i < 256; ++i) {
        // Entries 0 to 253 get second 0, entries 254 and 255 second 10. The clock still stands at
        // 10 when the 257th comes, which makes 253 the last one stored before now.
        at(i < 254 ? 0 : 10);
        add(i, "h" + std::to_string(i));
    }
    add(1000, "new");
    EXPECT_EQ(find(253), nullptr);
    EXPECT_NE(find(254), nullptr);
    EXPECT_NE(find(255), nullptr);
    EXPECT_NE(find(1000), nullptr);
    EXPECT_EQ(mac_host_table_num, 256);
}

TEST_F(HostCache, RefreshOfAFullCacheDropsNothing)
{
    for (unsigned i = 0; i < 256; ++i)
        add(i, "h");
    // MAC 17 is already in the list, so no room is needed. With all entries of one second the
    // victim would have been the head, hence the look at entry 0.
    add(17, "renamed");
    EXPECT_EQ(mac_host_table_num, 256);
    EXPECT_NE(find(0), nullptr);
}

TEST_F(HostCache, RemoveWithAndWithoutPrevious)
{
    add(1, "a");
    add(2, "b");
    add(3, "c");
    add(4, "d");
    mac_host_entry *b = mac_host_head->next, *c = b->next;
    removeMACHost(b, c);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "d"}));
    // b->next is "d" by now. Without a previous entry the removal has to find the predecessor
    // itself, here in the middle of the list.
    removeMACHost(nullptr, b->next);
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
    removeMACHost(nullptr, mac_host_head);
    EXPECT_EQ(names(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(mac_host_table_num, 1);
    // Not in the list: nothing is freed and the count stays.
    mac_host_entry stray{};
    // The entry lives on the stack, so freeing it would be an error; the removal must first find
    // it in the list.
    removeMACHost(nullptr, &stray);
    removeMACHost(nullptr, nullptr);
    EXPECT_EQ(mac_host_table_num, 1);
    // A wrong previous entry is not trusted.
    add(5, "e");
    // The list is "b", "e" and the call names "e" as the entry before the head. "b" must still be
    // unlinked properly, leaving "e" as the head.
    removeMACHost(mac_host_head->next, mac_host_head);
    EXPECT_EQ(names(), (std::vector<std::string>{"e"}));
}

TEST_F(HostCache, ListingAtDebugLevelOnly)
{
    // The level is global, so it is put back before the output is compared and later tests see the
    // old one.
    int saved = g_log_level;
    add(0x0a1b2c, "nas");
    at(5);
    // The quotes inside the name are printed as they are, with no escaping, between the listing's
    // own single quotes.
    add(0xff, "it's \"q\"");
    g_log_level = 6;
    testing::internal::CaptureStdout();
    printMACHostList();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    g_log_level = 7;
    testing::internal::CaptureStdout();
    printMACHostList();
    std::string out = testing::internal::GetCapturedStdout();
    g_log_level = saved;
    const std::string p = "lanroster: dbg: [printMACHostList] ";
    std::string rule = "==============================================\n";
    EXPECT_EQ(out, p + rule + p + "size of mac_host_list is 2\n" + p +
                       "MAC\tlast_acess_time\thostname\n" + p + "02-00-00-0a-1b-2c\t" +
                       std::to_string(kT0) + "\t'nas'\n" + p + "02-00-00-00-00-ff\t" +
                       std::to_string(kT0 + 5) + "\t'it's \"q\"'\n" + p + rule);
}

} // namespace
