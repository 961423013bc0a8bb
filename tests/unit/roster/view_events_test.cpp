// Change detection between two views: which record changes call for which event, and the
// order and number of events of a cycle.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "roster/view_events.h"

namespace
{
// Compares two roster views at three levels: roster_classify judges one before and after pair of
// records, roster_diff walks two whole views and reports through a callback, and roster_keep_told
// builds the view that a later diff starts from. One helper fixes everything in a record but its
// last MAC byte and online flag, so two records of the same byte differ only where a test edits
// them. Events are gathered as text and compared as whole lists, which makes their order and
// number count as well as their kind.
roster_client client(uint8_t last, bool online = true)
{
    roster_client c{};
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, last};
    memcpy(c.mac_bytes, mac, 6);
    snprintf(c.mac, sizeof c.mac, "00-11-22-33-44-%02X", last);
    copy_text_bounded(c.ipv4, "192.168.1.9");
    copy_text_bounded(c.hostname, "host");
    copy_text_bounded(c.node, "NODE-A");
    copy_text_bounded(c.port, "ath1");
    copy_text_bounded(c.band, "5G");
    copy_text_bounded(c.network, "main");
    c.online = online;
    c.signal_level = 2;
    c.first_seen = 10;
    c.last_seen = 20;
    c.online_since = 10;
    return c;
}

TEST(RosterClassify, TableOfChanges)
{
    using change = roster_change;
    using edit = void (*)(roster_client &);
    // A side that is not present reaches roster_classify as a null pointer, so the online flag
    // given for it in a row has no effect.
    struct Case {
        const char *what;
        bool before_present, before_online;
        bool after_present, after_online;
        edit apply; // to the after record
        change want;
    } cases[] = {
        {"appears online", false, false, true, true, nullptr, change::join},
        {"appears offline", false, false, true, false, nullptr, change::none},
        {"comes online", true, false, true, true, nullptr, change::join},
        {"goes offline", true, true, true, false, nullptr, change::leave},
        {"disappears while online", true, true, false, false, nullptr, change::leave},
        {"disappears while offline", true, false, false, false, nullptr, change::none},
        {"nothing changed", true, true, true, true, nullptr, change::none},
        {"only times and signal", true, true, true, true,
         [](roster_client &c) {
             // Three fields change and the wanted result is still none: a client whose only news
             // is its times or signal level raises no event.
             c.last_seen = 99;
             c.signal_level = 3;
             c.first_seen = 1;
         },
         change::none},
        {"another node", true, true, true, true,
         [](roster_client &c) { copy_text_bounded(c.node, "NODE-B"); }, change::roam},
        {"another port", true, true, true, true,
         [](roster_client &c) { copy_text_bounded(c.port, "ath0"); }, change::roam},
        {"another band", true, true, true, true,
         [](roster_client &c) { copy_text_bounded(c.band, "2.4G"); }, change::roam},
        {"roam and new address: roam", true, true, true, true,
         [](roster_client &c) {
             // A pair of records gives a single result, so when the node and the address change
             // together the roam wins and the update is not told separately.
             copy_text_bounded(c.node, "NODE-B");
             copy_text_bounded(c.ipv4, "192.168.1.10");
         },
         change::roam},
        {"new IPv4", true, true, true, true,
         [](roster_client &c) { copy_text_bounded(c.ipv4, "192.168.1.10"); }, change::update},
        {"an IPv6 address more", true, true, true, true,
         [](roster_client &c) {
             // The helper leaves ipv6_count at zero, so this compares one address with none.
             c.ipv6_count = 1;
             c.ipv6[0][0] = 0xfe;
         },
         change::update},
        {"new name", true, true, true, true,
         [](roster_client &c) { copy_text_bounded(c.hostname, "other"); }, change::update},
        {"offline record edited", true, false, true, false,
         [](roster_client &c) { copy_text_bounded(c.node, "NODE-B"); }, change::none},
    };
    for (const Case &c : cases) {
        // Both records get the same last MAC byte; the online flags and the row's edit are then
        // the only differences between them.
        roster_client before = client(1, c.before_online);
        roster_client after = client(1, c.after_online);
        if (c.apply)
            c.apply(after);
        change got = roster_classify(c.before_present ? &before : nullptr,
                                     c.after_present ? &after : nullptr);
        // Names are compared so that a failure prints words. The std::string on one side makes
        // this a comparison of text; two plain char pointers would be compared by address.
        EXPECT_EQ(roster_change_name(got), std::string(roster_change_name(c.want))) << c.what;
    }
}

// The context handed through roster_diff to record(), which casts the pointer back without a
// check: whoever passes record must pass a seen with it.
struct seen {
    std::vector<std::string> events;
};

// Turns an event into one line such as "roam 00-11-22-33-44-04 on". The last word comes from the
// record the callback receives, not from the kind of change, so a test also sees which state the
// record was handed over in.
void record(roster_change change, const roster_client &c, void *ctx)
{
    static_cast<seen *>(ctx)->events.push_back(std::string(roster_change_name(change)) + " " +
                                               c.mac + (c.online ? " on" : " off"));
}

TEST(RosterDiff, OneEventPerChangedClientInMacOrder)
{
    auto before = std::make_unique<roster_view>();
    auto after = std::make_unique<roster_view>();
    // Both views are filled in ascending MAC order. Against the after view, 01 is missing, 02 is
    // the same, 03 is new, 04 gets another node and 05 only another last_seen, which makes three
    // events out of five clients.
    before->count = 4;
    before->clients[0] = client(0x01);
    before->clients[1] = client(0x02);
    before->clients[2] = client(0x04);
    before->clients[3] = client(0x05);
    after->count = 4;
    after->clients[0] = client(0x02);
    after->clients[1] = client(0x03);
    after->clients[2] = client(0x04);
    after->clients[3] = client(0x05);
    copy_text_bounded(after->clients[2].node, "NODE-B");
    after->clients[3].last_seen = 500;
    seen s;
    EXPECT_EQ(roster_diff(*before, *after, record, &s), 3u);
    // Client 01 is online in the before view, yet its leave must carry a record marked off.
    std::vector<std::string> want = {"leave 00-11-22-33-44-01 off", "join 00-11-22-33-44-03 on",
                                     "roam 00-11-22-33-44-04 on"};
    EXPECT_EQ(s.events, want);
    seen quiet;
    EXPECT_EQ(roster_diff(*after, *after, record, &quiet), 0u) << "a quiet cycle";
    EXPECT_TRUE(quiet.events.empty());
    auto empty = std::make_unique<roster_view>();
    empty->count = 0;
    // With a null callback the diff still returns its count: nothing for two empty views, and four
    // joins when the four online clients of the after view meet an empty one.
    EXPECT_EQ(roster_diff(*empty, *empty, nullptr, nullptr), 0u);
    EXPECT_EQ(roster_diff(*empty, *after, nullptr, nullptr), 4u);
}

// The events that could not go out (the broker away) are called for again by the next diff, and
// only they; the ones that went out are not.
TEST(RosterKeepTold, UntoldEventsComeBackAndToldOnesDoNot)
{
    auto told = std::make_unique<roster_view>();
    auto next = std::make_unique<roster_view>();
    told->count = 3;
    told->clients[0] = client(0x01); // leaves: disappears
    told->clients[1] = client(0x02); // stays
    told->clients[2] = client(0x04); // roams
    next->count = 3;
    next->clients[0] = client(0x02);
    next->clients[1] = client(0x03); // joins
    next->clients[2] = client(0x04);
    copy_text_bounded(next->clients[2].node, "NODE-B");
    seen all;
    roster_diff(*told, *next, record, &all);
    // Fatal on a mismatch, because the last case below takes this full list as what it expects.
    ASSERT_EQ(all.events.size(), 3u);

    struct keep_case {
        const char *name;
        // One byte is enough to name a client here, since the helper gives all of them the same
        // first five.
        std::vector<uint8_t> untold; // last MAC bytes
        std::vector<std::string> again;
    };
    const keep_case cases[] = {
        {"everything went out", {}, {}},
        {"the leave of a client that is gone", {0x01}, {"leave 00-11-22-33-44-01 off"}},
        {"a join", {0x03}, {"join 00-11-22-33-44-03 on"}},
        {"a roam", {0x04}, {"roam 00-11-22-33-44-04 on"}},
        {"nothing went out", {0x01, 0x03, 0x04}, all.events},
    };
    for (const keep_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Arrays of six bytes lie one after another in the vector, so its data can be passed as
        // rows of six. With nothing untold the count is zero and no row may be read.
        std::vector<std::array<uint8_t, 6>> macs;
        for (uint8_t last : c.untold)
            macs.push_back({0x00, 0x11, 0x22, 0x33, 0x44, last});
        auto out = std::make_unique<roster_view>();
        roster_keep_told(*told, *next, reinterpret_cast<const uint8_t(*)[6]>(macs.data()),
                         macs.size(), *out);
        seen s;
        // The rebuilt view is compared with the same next view, so only changes it still lacks
        // show up. With 03 untold, the join of 03 must come again while the leave of 01 and the
        // roam of 04 stay quiet.
        roster_diff(*out, *next, record, &s);
        EXPECT_EQ(s.events, c.again);
    }
}
} // namespace
