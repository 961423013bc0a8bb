// Status texts, frame length checks and event patterns.
#include "bus/bus_proto.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(BusProto, StatusTexts)
{
    // Codes 13 and 14 sit on either side of the last named text, so the pair catches a table that
    // is one entry too short or read one past its end. The smallest int is spelled as a
    // subtraction because 2147483648 does not fit an int before the minus sign is applied.
    const struct {
        int status;
        const char *text;
    } cases[] = {
        {0, "Success"},
        {3, "Method not found"},
        {7, "Request timed out"},
        {12, "Parsing message data failed"},
        {13, "System error"},
        {14, "Unknown error: 14"},
        {-1, "Unknown error: -1"},
        {-2147483647 - 1, "Unknown error: -2147483648"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(bus_strerror(c.status), c.text) << c.status;
}

TEST(BusProto, FramePeek)
{
    // The explicit sizes keep the embedded zero bytes, which a plain C string would end at. The
    // last four bytes give a length that counts itself: 4 makes a total of 8 + 4 = 12, and 3 is
    // refused. A length of 5 gives 13 although 12 bytes are present, so OK does not mean the whole
    // frame has arrived. 0x100000 is the largest length accepted, 0x0ffffd is not rounded up, and
    // the top bit in 0x80100000 is ignored.
    const struct {
        std::string bytes;
        bus_frame_result result;
        size_t total;
    } cases[] = {
        {std::string("\0\5\0\1\0\0\0\0\0\0\0", 11), BUS_FRAME_SHORT, 0},
        {std::string("\0\5\0\1\0\0\0\0\0\0\0\4", 12), BUS_FRAME_OK, 12},
        {std::string("\0\5\0\1\0\0\0\0\0\0\0\5", 12), BUS_FRAME_OK, 13},
        {std::string("\0\5\0\1\0\0\0\0\0\0\0\3", 12), BUS_FRAME_BAD, 0},
        {std::string("\0\5\0\1\0\0\0\0\0\x10\0\0", 12), BUS_FRAME_OK, 8 + 1048576},
        {std::string("\0\5\0\1\0\0\0\0\0\x0f\xff\xfd", 12), BUS_FRAME_OK, 8 + 1048573},
        {std::string("\0\5\0\1\0\0\0\0\0\x10\0\1", 12), BUS_FRAME_BAD, 0},
        {std::string("\0\5\0\1\0\0\0\0\x80\x10\0\0", 12), BUS_FRAME_OK, 8 + 1048576},
    };
    for (const auto &c : cases) {
        bus_msghdr hdr{};
        size_t total = 0;
        bus_frame_result r = bus_frame_peek(reinterpret_cast<const uint8_t *>(c.bytes.data()),
                                            c.bytes.size(), &hdr, &total);
        EXPECT_EQ(r, c.result) << c.bytes.size();
        // The total of 0 in the SHORT and BAD rows is a filler and is not compared.
        if (r == BUS_FRAME_OK) {
            EXPECT_EQ(total, c.total);
            EXPECT_EQ(hdr.type, BUS_MSG_INVOKE);
            EXPECT_EQ(hdr.seq, 1);
        }
    }
}

TEST(BusProto, EventPatterns)
{
    // A star is a wildcard at the end of a pattern and may stand for nothing, so "foo*" takes
    // "foo"; inside "f*o" it is an ordinary character.
    const struct {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"*", "anything", true}, {"*", "", true},           {"foo*", "foo", true},
        {"foo*", "food", true},  {"foo*", "foo.bar", true}, {"foo*", "fo", false},
        {"foo", "foo", true},    {"foo", "foo.bar", false}, {"f*o", "f*o", true},
        {"f*o", "fxo", false},   {"a.*", "a.b", true},      {"a.*", "a", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bus_pattern_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

} // namespace
