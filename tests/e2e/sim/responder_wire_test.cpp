// The simulator's NetBIOS/mDNS packet code: what the responders accept from the wire, what
// they answer, and that the query tool reads answers by the roster daemon's rules.
#include "args.h"
#include "net.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using lrs::Bytes;

namespace
{

// Builds the 12-byte header that NetBIOS and DNS packets share: id, flags, then four counts, of
// which the last two stay zero. Whatever a test appends therefore starts at offset 12, and the
// high byte of the flags is at offset 2.
Bytes hdr(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an = 0)
{
    Bytes b;
    lrs::put16(b, id);
    lrs::put16(b, flags);
    lrs::put16(b, qd);
    lrs::put16(b, an);
    lrs::put16(b, 0);
    lrs::put16(b, 0);
    return b;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. A
// bad literal marks the test failed, but the caller still goes on with whatever v holds.
uint32_t ip(const char *text)
{
    uint32_t v = 0;
    EXPECT_TRUE(lrs::parse_ipv4(text, v));
    return v;
}

} // namespace

TEST(ReadName, TableOfNames)
{
    struct Case {
        const char *what;
        Bytes packet; // the name starts at offset 2 (two filler bytes first)
        bool ok;
        std::string name;
        size_t end; // where the reader stands afterwards
    };
    // Two filler bytes, then 1 + 2 for "tv", 1 + 5 for "local" and the terminator: 12 bytes, so a
    // full read ends at 12. The filler makes offsets counted from the packet's start differ from
    // those counted from the name.
    const Bytes tv = {0, 0, 2, 't', 'v', 5, 'l', 'o', 'c', 'a', 'l', 0};
    Bytes long_name = {0, 0};
    for (int i = 0; i < 5; i++) { // 5 labels of 63: 320 bytes, more than a name may have
        long_name.push_back(63);
        long_name.insert(long_name.end(), 63, 'a');
    }
    long_name.push_back(0);
    // A length byte with both top bits set is a pointer: C0 40 aims at offset 64 of a 4-byte
    // packet, and C0 02 at offset 2 aims at itself. 0x40 sets just one of those bits and is
    // refused. The "local" row ends at 2 + 1 + 5 + 1 = 9, with the bytes behind it left unread.
    const std::vector<Case> cases = {
        {"plain", tv, true, "tv.local", 12},
        {"root name", {0, 0, 0}, true, "", 3},
        {"label then the terminator",
         {0, 0, 5, 'l', 'o', 'c', 'a', 'l', 0, 2, 't', 'v', 0xC0, 2},
         true,
         "local",
         9},
        {"truncated label", {0, 0, 5, 'l', 'o'}, false, "", 0},
        {"no terminator", {0, 0, 2, 't', 'v'}, false, "", 0},
        {"pointer outside", {0, 0, 0xC0, 0x40}, false, "", 0},
        {"pointer cut in half", {0, 0, 0xC0}, false, "", 0},
        {"pointer to itself", {0, 0, 0xC0, 2}, false, "", 0},
        {"two pointers in a loop", {0xC0, 2, 0xC0, 0}, false, "", 0},
        {"reserved label kind", {0, 0, 0x40, 'a', 0}, false, "", 0},
        {"longer than 255", long_name, false, "", 0},
    };
    for (const auto &c : cases) {
        lrs::Reader r(c.packet.data(), c.packet.size());
        ASSERT_TRUE(r.seek(2)) << c.what;
        std::string name;
        EXPECT_EQ(lrs::read_name(r, name), c.ok) << c.what;
        // For a refused name only the return value is checked, so callers can't rely on the text
        // or the reader's position after a failure.
        if (c.ok) {
            EXPECT_EQ(name, c.name) << c.what;
            EXPECT_EQ(r.pos(), c.end) << c.what;
        }
    }
    // The pointer case resumes after the pointer, not after the label it points at.
    const Bytes p = {0, 0, 5, 'l', 'o', 'c', 'a', 'l', 0, 0xC0, 2, 0xAB};
    lrs::Reader r(p.data(), p.size());
    // Offset 9 holds the pointer C0 02. The name it leads to ends at 9 as well, but the reader has
    // to stop at 11, on the AB byte, or the fields after a compressed name would be read from the
    // wrong place.
    ASSERT_TRUE(r.seek(9));
    std::string name;
    ASSERT_TRUE(lrs::read_name(r, name));
    EXPECT_EQ(name, "local");
    EXPECT_EQ(r.pos(), 11u);
}

TEST(NetBios, DaemonRequestIsTheWildcardNodeStatus)
{
    const Bytes req = lrs::nb_status_request(0x1001);
    // 12 header bytes, a length byte, 32 letters, a terminator, then two bytes each for type and
    // class: 50.
    ASSERT_EQ(req.size(), 50u);
    auto q = lrs::nb_parse_query(req.data(), req.size());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->id, 0x1001);
    EXPECT_EQ(q->type, lrs::kTypeNbstat);
    EXPECT_EQ(q->name.name, "*");
    EXPECT_EQ(q->name.suffix, 0);
    // "*" and fifteen zero bytes, each byte as two letters 'A' + nibble.
    EXPECT_EQ(q->label, "CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
    // '*' is 0x2A, so its nibbles 2 and 10 give 'C' and 'K', and each zero byte gives "AA". The
    // wildcard is thus filled up with zero bytes, not with spaces.
    EXPECT_EQ(lrs::nb_encode("*", 0), q->label);
}

TEST(NetBios, NodeStatusAnswerReadsBackAsTheName)
{
    const lrs::NbIdentity me{"printer", "LRSIM", {2, 1, 2, 3, 4, 5}, ip("192.168.1.20")};
    const Bytes req = lrs::nb_status_request(0x2345);
    auto q = lrs::nb_parse_query(req.data(), req.size());
    ASSERT_TRUE(q);
    const Bytes reply = lrs::nb_answer(*q, me);
    ASSERT_FALSE(reply.empty());
    // The answer repeats no question: its 34-byte name directly follows the header, which puts the
    // type at 12 + 34 = 46. Class, TTL and data length take the next 8 bytes, so the name count is
    // at 56 and the first entry at 57.
    EXPECT_EQ(reply[46], 0);
    EXPECT_EQ(reply[47], 0x21);
    EXPECT_EQ(reply[56], 3); // three names
    EXPECT_EQ(lrs::nb_status_reply_name(reply.data(), reply.size(), 0x2345), "PRINTER");
    // The same bytes with another expected id yield no name, so a late reply to an earlier request
    // is not taken for this one.
    EXPECT_FALSE(lrs::nb_status_reply_name(reply.data(), reply.size(), 0x2346));
    // Statistics carry the unit's MAC right after the three 18-byte entries.
    EXPECT_EQ(reply[57 + 3 * 18], 2);
    // The MAC begins at 57 + 54 = 111. Checking its first and last byte fixes both its place and
    // its byte order.
    EXPECT_EQ(reply[57 + 3 * 18 + 5], 5);
}

TEST(NetBios, QueriesThatGetNoAnswer)
{
    const lrs::NbIdentity me{"PRINTER", "LRSIM", {}, ip("192.168.1.20")};
    // Address 0 means the unit has none yet.
    const lrs::NbIdentity no_addr{"PRINTER", "LRSIM", {}, 0};
    // Writes one question of class 1. The encoded letters start at offset 13, after the header and
    // the length byte 32.
    auto query = [](const std::string &name, uint8_t suffix, uint16_t type, uint16_t flags = 0) {
        Bytes b = hdr(7, flags, 1);
        b.push_back(32);
        const std::string l = lrs::nb_encode(name, suffix);
        b.insert(b.end(), l.begin(), l.end());
        b.push_back(0);
        lrs::put16(b, type);
        lrs::put16(b, 1);
        return b;
    };
    struct Case {
        const char *what;
        Bytes packet;
        const lrs::NbIdentity *me;
        bool parsed;
        bool answered;
    };
    // Refusal has two stages: the parser drops responses and unknown types, while nb_answer
    // returns an empty packet for a well-formed query that isn't ours. A name query is answered
    // here for suffix 0x20 but not 0x1B, and the wildcard, good for a status request, gets nothing
    // from a name query.
    const std::vector<Case> cases = {
        {"status for our name", query("printer", 0, 0x21), &me, true, true},
        {"status for another name", query("NAS", 0, 0x21), &me, true, false},
        {"name query for our name", query("PRINTER", 0x20, 0x20), &me, true, true},
        {"name query before we have an address", query("PRINTER", 0, 0x20), &no_addr, true, false},
        {"name query for the wildcard", query("*", 0, 0x20), &me, true, false},
        {"name query, odd suffix", query("PRINTER", 0x1B, 0x20), &me, true, false},
        {"a response, not a query", query("*", 0, 0x21, 0x8400), &me, false, false},
        {"unknown type", query("*", 0, 0x0001), &me, false, false},
    };
    for (const auto &c : cases) {
        auto q = lrs::nb_parse_query(c.packet.data(), c.packet.size());
        ASSERT_EQ(static_cast<bool>(q), c.parsed) << c.what;
        if (q) {
            EXPECT_EQ(!lrs::nb_answer(*q, *c.me).empty(), c.answered) << c.what;
        }
    }
    // Not 32 letters of the first-level encoding: dropped.
    Bytes bad = query("*", 0, 0x21);
    // Offset 13 is the first encoded letter. Sixteen nibble values use only 'A' to 'P', so 'Z'
    // can't be decoded.
    bad[13] = 'Z';
    EXPECT_FALSE(lrs::nb_parse_query(bad.data(), bad.size()));
}

TEST(NetBios, DaemonReadingOfTheFirstName)
{
    // Sets just the id 0x1001, one answer, type 0x21 and a name count of 1, then adds the 16-byte
    // name, 2 flag bytes and 46 bytes of statistics. The other header and record fields stay zero,
    // and the reader still accepts the packet.
    auto reply = [](const std::string &field16) {
        Bytes b(57, 0);
        b[0] = 0x10;
        b[1] = 0x01;
        b[7] = 1;
        b[47] = 0x21;
        b[56] = 1;
        b.insert(b.end(), field16.begin(), field16.end());
        b.resize(b.size() + 2 + 46, 0);
        return b;
    };
    struct Case {
        const char *what;
        std::string field;
        std::optional<std::string> name;
    };
    // The last of the 16 bytes is dropped only when it is zero; otherwise it belongs to the name.
    // Trailing spaces go next, and if nothing is left there is no name. The NUL is added with +
    // because a string built from a literal stops at the first NUL.
    const std::vector<Case> cases = {
        {"15 characters padded, zero suffix", std::string("NAS            ") + '\0', "NAS"},
        {"space suffix: all 16, then trimmed", std::string("NAS             "), "NAS"},
        {"16 characters", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"only padding", std::string("               ") + '\0', std::nullopt},
    };
    for (const auto &c : cases) {
        const Bytes r = reply(c.field);
        EXPECT_EQ(lrs::nb_status_reply_name(r.data(), r.size(), 0x1001), c.name) << c.what;
    }
    // The entry itself stays readable, so the refusal can come only from the zero count.
    Bytes none = reply("NAS            A");
    none[56] = 0; // no names in the table
    EXPECT_FALSE(lrs::nb_status_reply_name(none.data(), none.size(), 0x1001));
}

TEST(Mdns, DaemonRequestLayout)
{
    struct Case {
        const char *addr;
        size_t len;
        const char *name;
    };
    for (const Case &c : {Case{"192.168.1.20", 43, "20.1.168.192.in-addr.arpa"},
                          Case{"10.0.0.5", 39, "5.0.0.10.in-addr.arpa"},
                          Case{"1.2.3.4", 38, "4.3.2.1.in-addr.arpa"},
                          Case{"255.255.255.255", 46, "255.255.255.255.in-addr.arpa"}}) {
        const Bytes req = lrs::mdns_ptr_request(0x1001, ip(c.addr));
        EXPECT_EQ(req.size(), c.len) << c.addr;
        auto q = lrs::mdns_parse_query(req.data(), req.size());
        ASSERT_TRUE(q) << c.addr;
        ASSERT_EQ(q->questions.size(), 1u);
        EXPECT_EQ(q->questions[0].name, c.name);
        EXPECT_EQ(lrs::reverse_name(ip(c.addr)), c.name);
        EXPECT_EQ(q->questions[0].type, lrs::kTypePtr);
        EXPECT_FALSE(q->questions[0].unicast_response);
    }
}

TEST(Mdns, LegacyAnswerReadsBackAsTheFirstLabel)
{
    const uint32_t addr = ip("192.168.1.20");
    const lrs::MdnsIdentity me{"livingroom-tv", addr};
    const Bytes req = lrs::mdns_ptr_request(0x1234, addr);
    auto q = lrs::mdns_parse_query(req.data(), req.size());
    ASSERT_TRUE(q);
    const Bytes reply = lrs::mdns_answer(*q, me, true);
    ASSERT_FALSE(reply.empty());
    // The reader is given the id and the address it asked about, and returns the bare host label.
    EXPECT_EQ(lrs::mdns_ptr_reply_name(reply.data(), reply.size(), 0x1234, addr), "livingroom-tv");
    EXPECT_FALSE(lrs::mdns_ptr_reply_name(reply.data(), reply.size(), 0x1235, addr));

    // An mDNS peer (port 5353) gets the multicast form: no id, no question, cache flush.
    const Bytes mc = lrs::mdns_answer(*q, me, false);
    ASSERT_GE(mc.size(), 12u);
    // ORing the bytes checks in one go that the id (0, 1) and the question count (4, 5) are all
    // zero.
    EXPECT_EQ(mc[0] | mc[1] | mc[4] | mc[5], 0);
    EXPECT_EQ(mc[7], 1);
}

TEST(Mdns, WhoGetsAnAnswer)
{
    const uint32_t addr = ip("192.168.1.20");
    const lrs::MdnsIdentity me{"tv", addr};
    auto question = [](const std::string &name, uint16_t type, uint16_t qclass) {
        Bytes b = hdr(9, 0, 1);
        EXPECT_TRUE(lrs::put_name(b, name));
        lrs::put16(b, type);
        lrs::put16(b, qclass);
        return b;
    };
    struct Case {
        const char *what;
        Bytes packet;
        // Held by value, so that the last row can carry an identity of its own without an address.
        lrs::MdnsIdentity me;
        bool answered;
    };
    // All these packets parse; the choice is made in mdns_answer. Names match without regard to
    // case, type 255 stands for any type, and 0x8001 is class 1 with the top bit asking for a
    // unicast reply. The type must also suit the name: PTR (12) for the reverse name, A (1) for
    // the host name.
    const std::vector<Case> cases = {
        {"our reverse name, upper case", question("20.1.168.192.IN-ADDR.ARPA", 12, 1), me, true},
        {"our reverse name, ANY, QU bit", question("20.1.168.192.in-addr.arpa", 255, 0x8001), me,
         true},
        {"our host name, A", question("tv.local", 1, 1), me, true},
        {"someone else's address", question("21.1.168.192.in-addr.arpa", 12, 1), me, false},
        {"our name, wrong type", question("tv.local", 12, 1), me, false},
        {"other class", question("20.1.168.192.in-addr.arpa", 12, 3), me, false},
        {"no address yet", question("20.1.168.192.in-addr.arpa", 12, 1), {"tv", 0}, false},
    };
    for (const auto &c : cases) {
        auto q = lrs::mdns_parse_query(c.packet.data(), c.packet.size());
        ASSERT_TRUE(q) << c.what;
        EXPECT_EQ(!lrs::mdns_answer(*q, c.me, true).empty(), c.answered) << c.what;
    }
    Bytes response = question("tv.local", 1, 1);
    // Byte 2 is the high half of the flags, and its 0x80 bit marks a response.
    response[2] = 0x84; // a response: never answered
    EXPECT_FALSE(lrs::mdns_parse_query(response.data(), response.size()));
}

// Every shorter piece of a valid packet is refused, and reading it stays inside the bytes.
TEST(Wire, TruncatedPacketsAreRefused)
{
    const uint32_t addr = ip("192.168.1.20");
    const Bytes nb = lrs::nb_status_request(0x1001);
    const Bytes md = lrs::mdns_ptr_request(0x1001, addr);
    // Stops one byte short of the whole request, which is valid. Each cut is copied into a vector
    // of its own, so a memory checker can notice a read past its end.
    for (size_t n = 0; n < nb.size(); n++) {
        const Bytes cut(nb.begin(), nb.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(lrs::nb_parse_query(cut.data(), cut.size())) << n;
    }
    for (size_t n = 0; n < md.size(); n++) {
        const Bytes cut(md.begin(), md.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(lrs::mdns_parse_query(cut.data(), cut.size())) << n;
    }
    // Replies: the daemon's length checks refuse any cut of a good answer below what it reads.
    auto q = lrs::mdns_parse_query(md.data(), md.size());
    ASSERT_TRUE(q);
    const Bytes reply = lrs::mdns_answer(*q, lrs::MdnsIdentity{"tv", addr}, true);
    const size_t d = 13, need = d + 49 + 2;
    // need is 13 + 49 + 2 = 64, so the cuts run from 0 to 63 bytes. The second condition keeps the
    // end iterator inside the reply and never tries the uncut one.
    for (size_t n = 0; n < need && n < reply.size(); n++) {
        const Bytes cut(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(lrs::mdns_ptr_reply_name(cut.data(), cut.size(), 0x1001, addr)) << n;
    }
    EXPECT_FALSE(lrs::nb_status_reply_name(nullptr, 0, 0x1001));
}

TEST(Wire, QuestionCountBeyondThePacket)
{
    Bytes b = hdr(1, 0, 40); // claims 40 questions, holds one
    ASSERT_TRUE(lrs::put_name(b, "tv.local"));
    lrs::put16(b, 1);
    lrs::put16(b, 1);
    // The one good question is not handed back on its own: running out of bytes before the claimed
    // count refuses the whole packet.
    EXPECT_FALSE(lrs::mdns_parse_query(b.data(), b.size()));
}

TEST(Wire, PutNameRefusesWhatCannotBeALabel)
{
    Bytes b;
    EXPECT_FALSE(lrs::put_name(b, "a..b"));
    EXPECT_FALSE(lrs::put_name(b, std::string(64, 'x') + ".local"));
    // "a..b" fails only at its second label, yet the buffer is still empty, so a refused name
    // leaves no partial bytes behind.
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(lrs::put_name(b, std::string(63, 'x') + ".local"));
    // 63 is the longest label, as the two top bits of the length byte are taken by pointers. The
    // sum is 71 bytes.
    EXPECT_EQ(b.size(), 1 + 63 + 1 + 5 + 1u);
}

namespace
{
// A name for the responders' command lines: "hex:" pairs are its bytes, anything else itself.
TEST(Args, NamesGivenAsBytes)
{
    // 42 9a 52 4f 2d 50 43 decodes to B, 0x9a, R, O, -, P, C, and digits of either case work. An
    // odd digit, an empty list or a non-digit fails; "hex: 4" has the right length, but its space
    // must not be skipped as number parsers often do.
    struct Case {
        const char *given;
        bool ok;
        std::string want;
    } cases[] = {
        {"desktop", true, "desktop"}, {"hex:429a524f2d5043", true, "B\x9aRO-PC"},
        {"hex:FF", true, "\xff"},     {"hex:4", false, ""},
        {"hex:", false, ""},          {"hex:zz", false, ""},
        {"hex:4g", false, ""},        {"hex: 4", false, ""},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(lrs::name_bytes(c.given, &out), c.ok) << c.given;
        if (c.ok) {
            EXPECT_EQ(out, c.want) << c.given;
        }
    }
}
} // namespace
