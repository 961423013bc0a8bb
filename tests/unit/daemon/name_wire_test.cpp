// The name queries' wire forms: request bytes, and the reading of hand-made replies (every
// truncation, wrong ids and counts, padding, suffix bytes, odd name bytes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/name_replies.h"
#include "common/temp_root.h"
#include "hostlookup/name_query.h"

using namespace lrtest;

namespace
{

// Copies the first n bytes into a vector of just that size, so a cut reply does not drag the rest
// of the full one along in its buffer. n must not exceed b.size(), since nothing here checks it.
bytes exact(const bytes &b, size_t n)
{
    return bytes(b.begin(), b.begin() + static_cast<long>(n));
}

// The question name is the wildcard "*" padded with 15 zero bytes, each byte written as two
// letters counted from 'A'. So 0x2A becomes 'C' and 'K', and the zeros become 30 times 'A'. With
// the 12-byte header, the length byte 0x20, the closing zero, type 0x21 and class 1 that makes 50
// bytes.
TEST(NetbiosRequest, WildcardNodeStatusBytes)
{
    uint8_t req[kNetbiosRequestLen];
    netbios_status_request(0x1001, req);
    bytes want = {0x10, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x20, 0x43, 0x4B};
    want.insert(want.end(), 30, 0x41);
    want.insert(want.end(), {0x00, 0x00, 0x21, 0x00, 0x01});
    ASSERT_EQ(want.size(), kNetbiosRequestLen);
    EXPECT_EQ(hex(req, sizeof req), hex(want));
    // A second id in the same buffer shows that the id is written high byte first and that a low
    // byte of 0xFF comes through whole.
    netbios_status_request(0x6FFF, req);
    EXPECT_EQ(req[0], 0x6F);
    EXPECT_EQ(req[1], 0xFF);
}

TEST(MdnsRequest, ReverseNameForAddresses)
{
    struct Case {
        const char *ip;
        size_t d;
        // The literals are split after each length byte because a hex escape takes in every hex
        // digit that follows: "\x0220" would be one escape, not a 2 and the text "20".
        const char *labels; // the address labels, length bytes as \x..
    } cases[] = {
        {"192.168.1.20", 13,
         "\x02"
         "20\x01"
         "1\x03"
         "168\x03"
         "192"},
        {"10.0.0.5", 9,
         "\x01"
         "5\x01"
         "0\x01"
         "0\x02"
         "10"},
        {"0.0.0.0", 8,
         "\x01"
         "0\x01"
         "0\x01"
         "0\x01"
         "0"},
        {"255.255.255.255", 16,
         "\x03"
         "255\x03"
         "255\x03"
         "255\x03"
         "255"},
        {"172.16.100.9", 13,
         "\x01"
         "9\x03"
         "100\x02"
         "16\x03"
         "172"},
    };
    for (const Case &c : cases) {
        uint8_t req[kMdnsRequestMax];
        size_t d = 0;
        size_t len = mdns_ptr_request(c.ip, 0x1234, req, &d);
        EXPECT_EQ(d, c.d) << c.ip;
        ASSERT_EQ(len, c.d + 30) << c.ip;
        bytes want = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
        want.insert(want.end(), c.labels, c.labels + c.d);
        const char tail[] = "\x07in-addr\x04"
                            "arpa";
        want.insert(want.end(), tail, tail + sizeof tail); // with the closing zero
        // Type 12 is PTR and class 1 is IN, both high byte first.
        want.insert(want.end(), {0, 12, 0, 1});
        EXPECT_EQ(hex(req, len), hex(want)) << c.ip;
    }
}

// A refusal is a length of 0. An octet over 255, a leading zero, a space at either end and an IPv6
// address are refused just like text that is no address.
TEST(MdnsRequest, RefusesWhatIsNoDottedAddress)
{
    for (const char *ip : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "01.2.3.4", " 1.2.3.4",
                           "1.2.3.4 ", "::1"}) {
        uint8_t req[kMdnsRequestMax];
        size_t d = 99;
        EXPECT_EQ(mdns_ptr_request(ip, 1, req, &d), 0u) << "'" << ip << "'";
    }
    uint8_t req[kMdnsRequestMax];
    EXPECT_EQ(mdns_ptr_request(nullptr, 1, req, nullptr), 0u);
}

// Runs the reader on a buffer filled with 'Z', so text the reader did not write cannot pass for an
// empty name. The reader has to end the text even when it drops the reply, because out is read as
// a C string here. The return value must equal the text's length.
int nb_name(const bytes &reply, uint16_t id, std::string &name)
{
    char out[kNetbiosNameText + 1];
    memset(out, 'Z', sizeof out);
    int n = netbios_status_reply_name(reply.data(), reply.size(), id, out);
    name = out;
    EXPECT_EQ(name.size(), static_cast<size_t>(n));
    return n;
}

TEST(NetbiosReply, FirstNameOfTheTable)
{
    using s = std::string;
    // The field's 16th byte is the suffix. It is kept as a character unless it is zero, a control
    // byte or DEL, and trailing spaces are then cut. Bytes are read as CP850 and come out as
    // UTF-8, so 0x9a becomes the two bytes c3 9c.
    struct Case {
        const char *what;
        s field; // 16 bytes
        s want;  // "" = dropped
    } cases[] = {
        {"15 characters of padding and a zero suffix", s("DESKTOP        ") + '\0', "DESKTOP"},
        {"a full 15-character name", s("ABCDEFGHIJKLMNO") + '\0', "ABCDEFGHIJKLMNO"},
        {"16 non-zero characters", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        {"the file-server suffix is a space", "NAS             ", "NAS"},
        {"a control suffix is no character", "DESKTOP        \x03", "DESKTOP"},
        {"a control suffix after 15 characters", "ABCDEFGHIJKLMNO\x1d", "ABCDEFGHIJKLMNO"},
        {"DEL as the suffix", "ABCDEFGHIJKLMNO\x7f", "ABCDEFGHIJKLMNO"},
        {"a high suffix byte is a character", "ABCDEFGHIJKLMNO\xc3", "ABCDEFGHIJKLMNO\xe2\x94\x9c"},
        {"control bytes inside are kept", s("A\x01 B\x1b") + s(10, ' ') + '\0', "A\x01 B\x1b"},
        {"quotes and high bytes", s("\"q'\xff\xfe") + s(10, ' ') + '\0',
         "\"q'\xc2\xa0\xe2\x96\xa0"},
        {"a German name", s("B\x9aRO-PC") + s(8, ' ') + '\0', "B\xc3\x9cRO-PC"},
        {"a zero ends the name", s("PC\0XYZ", 6) + s(10, 'Q'), "PC"},
        {"only spaces", s(15, ' ') + '\0', ""},
        {"only spaces and a control suffix", s(15, ' ') + '\x03', ""},
        {"an empty first name", s(16, '\0'), ""},
        {"leading spaces stay", s("  X") + s(12, ' ') + '\0', "  X"},
    };
    for (const Case &c : cases) {
        nb_reply r;
        r.name16 = c.field;
        // A row with a miscounted field would put its suffix at the wrong place and test something
        // else.
        ASSERT_EQ(r.name16.size(), 16u) << c.what;
        std::string name;
        int n = nb_name(r.build(), 0x1001, name);
        EXPECT_EQ(name, c.want) << c.what;
        // The count is in UTF-8 bytes, not characters: the row with suffix 0xc3 has 15 letters
        // plus a three-byte character and returns 18.
        EXPECT_EQ(n, static_cast<int>(c.want.size())) << c.what;
    }
}

// The code page comes from UCI; a page the daemon has no table for keeps the default.
TEST(NetbiosReply, NamesInTheConfiguredCodePage)
{
    struct Case {
        const char *what;
        const char *settings; // null: no lanroster package
        std::string field;
        std::string want;
        bool complaint;
    } cases[] = {
        {"no settings: CP850", nullptr, "B\x9aRO-PC", "B\xc3\x9cRO-PC", false},
        {"no such option", "config names 'names'\n", "B\x9aRO-PC", "B\xc3\x9cRO-PC", false},
        {"CP866", "config names 'names'\n\toption netbios_codepage 'cp866'\n", "\x8f\x8a",
         "\xd0\x9f\xd0\x9a", false},
        {"CP437", "config names 'names'\n\toption netbios_codepage '437'\n", "\x9b", "\xc2\xa2",
         false},
        {"an unknown page", "config names 'names'\n\toption netbios_codepage 'cp1252'\n",
         "B\x9aRO-PC", "B\xc3\x9cRO-PC", true},
    };
    for (const Case &c : cases) {
        temp_root root;
        if (c.settings)
            root.write("/etc/config/lanroster", c.settings);
        // Every row starts from the same page, so none inherits the one the row before it
        // selected.
        netbios_codepage = oem_codepage::cp437;
        testing::internal::CaptureStderr();
        netbios_codepage_from_uci();
        std::string err = testing::internal::GetCapturedStderr();
        // Checks both ways: the unknown page must be reported, and the other rows must not be.
        EXPECT_EQ(err.find("is not known") != std::string::npos, c.complaint) << c.what << err;
        nb_reply r;
        // Pads to 15 bytes and adds a zero suffix; the two CP866 bytes get 13 spaces. A field
        // longer than 15 would wrap the unsigned subtraction.
        r.name16 = c.field + std::string(15 - c.field.size(), ' ') + '\0';
        std::string name;
        nb_name(r.build(), 0x1001, name);
        EXPECT_EQ(name, c.want) << c.what;
    }
    // The page is a global that the other reply tests read too, so it must go back to the default.
    netbios_codepage = kOemCodepageDefault;
}

// Each case spoils one header or table value of a reply that is otherwise good, so a drop can be
// put down to that value. r is set back to base before a different field is changed.
TEST(NetbiosReply, DroppedUnlessItAnswersTheQuery)
{
    struct Case {
        const char *what;
        nb_reply r;
        uint16_t id;
    };
    nb_reply base;
    std::vector<Case> cases;
    cases.push_back({"another transaction id", base, 0x1002});
    // 0x0110 is 0x1001 with its bytes exchanged, which a reader taking the id in the wrong byte
    // order would accept.
    cases.push_back({"the id's bytes swapped", base, 0x0110});
    nb_reply r = base;
    r.answers = 0;
    cases.push_back({"no answer", r, 0x1001});
    r.answers = 2;
    cases.push_back({"two answers", r, 0x1001});
    // The low byte is 1, so a check of that byte alone would take 257 answers for one.
    r.answers = 0x0101;
    cases.push_back({"257 answers", r, 0x1001});
    r = base;
    r.type = 0x0020;
    cases.push_back({"a name query answer", r, 0x1001});
    // Same idea for the type: the low byte 0x21 is the right one, the high byte is not.
    r.type = 0x0121;
    cases.push_back({"another type", r, 0x1001});
    r = base;
    r.names = 0;
    cases.push_back({"an empty name table", r, 0x1001});
    for (const Case &c : cases) {
        std::string name;
        EXPECT_EQ(nb_name(c.r.build(), c.id, name), 0) << c.what;
        EXPECT_EQ(name, "") << c.what;
    }
    std::string name;
    // Without this check the drops above would prove nothing, as a reader that refused everything
    // would pass them.
    EXPECT_EQ(nb_name(base.build(), 0x1001, name), 7) << "the base case answers";
}

TEST(NetbiosReply, EveryTruncationIsDropped)
{
    // The first name ends at byte 73: any shorter reply leaves a field unreceived.
    nb_reply r;
    // The 16th byte is a letter and therefore kept, so an accepted reply gives 16.
    r.name16 = "ABCDEFGHIJKLMNOP";
    bytes full = r.build();
    for (size_t len = 0; len <= full.size(); ++len) {
        bytes cut = exact(full, len);
        char out[kNetbiosNameText + 1];
        int n = netbios_status_reply_name(cut.data(), cut.size(), 0x1001, out);
        EXPECT_EQ(n, len >= 73 ? 16 : 0) << "length " << len;
    }
    // A short name ends early, yet the reply must still hold the whole field.
    r.name16 = std::string("AB") + std::string(14, '\0');
    full = r.build();
    for (size_t len = 57; len < 73; ++len) {
        bytes cut = exact(full, len);
        char out[kNetbiosNameText + 1];
        EXPECT_EQ(netbios_status_reply_name(cut.data(), cut.size(), 0x1001, out), 0) << len;
    }
    char out[kNetbiosNameText + 1];
    // A null pointer with a non-zero length must be refused by the pointer, as the length alone
    // looks long enough.
    EXPECT_EQ(netbios_status_reply_name(nullptr, 100, 0x1001, out), 0);
}

// Ties a reply to its request: the constructor builds a real request and keeps d, the size of its
// address labels, which the reader needs to find the answer behind the repeated question. The
// default member values are in place before the constructor body runs, so id can be used there.
struct mdns_case_base {
    bytes request;
    size_t d = 0;
    uint16_t id = 0x2345;
    mdns_case_base(const char *ip = "192.168.1.20")
    {
        uint8_t req[kMdnsRequestMax];
        size_t len = mdns_ptr_request(ip, id, req, &d);
        request.assign(req, req + len);
    }
    // Gives a reply that matches the request; a test then changes one field before calling
    // build().
    mdns_reply reply() const
    {
        mdns_reply r;
        r.request = request;
        r.id = id;
        return r;
    }
    // Reads a reply with this query's d, and with the matching id unless the caller passes
    // another. The 'Z' fill serves the same end as in nb_name.
    int name(const bytes &b, std::string &out, uint16_t want_id = 0x2345) const
    {
        char text[kHostNameMax + 1];
        memset(text, 'Z', sizeof text);
        int n = mdns_ptr_reply_name(b.data(), b.size(), want_id, d, text);
        out = text;
        EXPECT_EQ(out.size(), static_cast<size_t>(n));
        return n;
    }
};

TEST(MdnsReply, FirstLabelOfTheTarget)
{
    mdns_case_base q;
    // 70 is beyond the 63 characters DNS allows in a label; the length byte is nevertheless taken
    // as a plain count, up to 255.
    std::string l70(70, 'n'), l255(255, 'm');
    // Bytes that are not valid UTF-8 each become U+FFFD: in c3 28 ff the c3 and the ff are
    // replaced and the 28 stays as "(", so 3 bytes grow to 7.
    struct Case {
        const char *what;
        std::string label;
        std::string want;
    } cases[] = {
        {"a device name", "tv", "tv"},
        {"one character", "x", "x"},
        {"spaces, quotes and control bytes", "my \"tv\"\x01\x7f", "my \"tv\"\x01\x7f"},
        {"invalid UTF-8", "\xc3\x28\xff", "\xef\xbf\xbd(\xef\xbf\xbd"},
        {"valid UTF-8 stays",
         "k\xc3\xbc"
         "che",
         "k\xc3\xbc"
         "che"},
        {"a zero byte cuts the text", std::string("tv\0x", 4), "tv"},
        {"a zero first byte leaves nothing", std::string("\0tv", 3), ""},
        {"70 characters", l70, l70},
        {"the longest a length byte gives", l255, l255},
    };
    for (const Case &c : cases) {
        mdns_reply r = q.reply();
        r.label = c.label;
        std::string name;
        // A label that starts with a zero byte returns 0, which a caller cannot tell from a
        // dropped reply.
        EXPECT_EQ(q.name(r.build(), name), static_cast<int>(c.want.size())) << c.what;
        EXPECT_EQ(name, c.want) << c.what;
    }
}

TEST(MdnsReply, DroppedUnlessItAnswersTheQuery)
{
    mdns_case_base q;
    std::string name;
    mdns_reply r = q.reply();
    EXPECT_EQ(q.name(r.build(), name, 0x2346), 0) << "another id";
    r.answers = 0;
    EXPECT_EQ(q.name(r.build(), name), 0) << "no answer";
    r.answers = 2;
    EXPECT_EQ(q.name(r.build(), name), 0) << "two answers";
    r.answers = 0x0101;
    EXPECT_EQ(q.name(r.build(), name), 0) << "257 answers";
    // Starts again from a good reply, as r still carries the wrong answer count.
    r = q.reply();
    r.label = "";
    EXPECT_EQ(q.name(r.build(), name), 0) << "an empty first label";
    r = q.reply();
    r.rest = "";
    EXPECT_EQ(q.name(r.build(), name), 0) << "no room for the domain after the label";
    r.rest = "\x05"
             "loca";
    // The 2 is the length of the label that a reply carries when the test sets none.
    EXPECT_EQ(q.name(r.build(), name), 2) << "the closing zero is not needed";
    r = q.reply();
    r.label_len = 200; // says more than there is
    EXPECT_EQ(q.name(r.build(), name), 0);
    EXPECT_EQ(name, "");
}

// The three addresses give d as 13, 9 and 16, so the offsets have to follow the request and cannot
// be constants.
TEST(MdnsReply, EveryTruncationIsDropped)
{
    for (const char *ip : {"192.168.1.20", "10.0.0.5", "255.255.255.255"}) {
        mdns_case_base q(ip);
        mdns_reply r = q.reply();
        r.label = "printer";
        bytes full = r.build();
        // Accepted from D + 49 + N bytes on: the label and the start of the domain after it.
        size_t need = q.d + 49 + 7;
        ASSERT_LE(need, full.size());
        for (size_t len = 0; len <= full.size(); ++len) {
            bytes cut = exact(full, len);
            std::string name;
            EXPECT_EQ(q.name(cut, name), len >= need ? 7 : 0) << ip << " length " << len;
        }
    }
    char out[kHostNameMax + 1];
    EXPECT_EQ(mdns_ptr_reply_name(nullptr, 100, 1, 13, out), 0);
}

TEST(MdnsReply, ReadAtFixedOffsets)
{
    // The answer is read where it follows a repeated question; a reply laid out otherwise is
    // taken or dropped by the length checks alone, and never read past its end.
    mdns_case_base q;
    mdns_reply r = q.reply();
    bytes b = r.build();
    // Takes out everything between the 12-byte header and the answer: d bytes of address labels,
    // 14 of in-addr.arpa and 4 of type and class, 31 bytes for d = 13. The reply is then too short
    // for the offsets the reader uses.
    b.erase(b.begin() + 12, b.begin() + 12 + static_cast<long>(q.d) + 18); // no question
    std::string name;
    EXPECT_EQ(q.name(b, name), 0);
}

} // namespace

namespace
{

// The counters are noted first and compared after the calls: a call that gives up early must not
// use up a query id, and must leave the caller's name and protocol pointers as they were.
TEST(Queries, WithoutAnAddressNothingIsSent)
{
    initProtocolList();
    uint16_t nb = NetBiosNum, md = mDNSNum;
    char *name = nullptr;
    host_protocol *preferred = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(getHostname(nullptr, &name, &preferred), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared, so the number of lines counts as well as the wording.
    EXPECT_EQ(err, "lanroster: ERR: no adress\n"
                   "lanroster: ERR: no adress\n"
                   "lanroster: ERR: no adress\n"
                   "lanroster: ERR: no adress\n");
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(preferred, nullptr);
    EXPECT_EQ(NetBiosNum, nb);
    EXPECT_EQ(mDNSNum, md);
    // From here the address is good but an output pointer is null, which must also end in 0 with
    // the counters unmoved.
    EXPECT_EQ(general_get_host_by_protocol("10.0.0.1", &name, nullptr), 0);
    EXPECT_EQ(windows_ipv4_protocol("10.0.0.1", nullptr, 10), 0);
    EXPECT_EQ(linux_ipv4_protocol("10.0.0.1", nullptr, 10), 0);
    EXPECT_EQ(NetBiosNum, nb);
    EXPECT_EQ(mDNSNum, md);
}

// The order matters to whoever walks the list: the head entry, then windows, then linux, which is
// also the tail.
TEST(Queries, ProtocolList)
{
    initProtocolList();
    // If a second call appended entries again, the links checked below would no longer end at the
    // linux entry.
    initProtocolList(); // once at start-up; again changes nothing
    ASSERT_NE(protocol_head, nullptr);
    EXPECT_EQ(protocol_head->next, protocol_windows);
    EXPECT_EQ(protocol_windows->next, protocol_linux);
    EXPECT_EQ(protocol_linux, protocol_tail);
    EXPECT_EQ(protocol_tail->next, nullptr);
    struct Want {
        host_protocol *p;
        uint32_t id;
        host_query_fn v4;
    } want[] = {{protocol_windows, 1, windows_ipv4_protocol},
                {protocol_linux, 2, linux_ipv4_protocol}};
    for (const Want &w : want) {
        EXPECT_EQ(w.p->id, w.id);
        EXPECT_EQ(w.p->base_timeout, 10u);
        EXPECT_EQ(w.p->ipv4_query, w.v4);
        // Neither protocol has an IPv6 query, so code that uses this pointer has to test it first.
        EXPECT_EQ(w.p->ipv6_query, nullptr);
    }
}

} // namespace

namespace
{
// The counters are globals of the whole test program, so a test added to it that moves one without
// putting it back can make this fail.
TEST(Queries, CountersStartAtOne)
{
    // Nothing in this program sends a query, so the counters are as the daemon starts them.
    EXPECT_EQ(NetBiosNum, 1);
    EXPECT_EQ(mDNSNum, 1);
}
} // namespace
