// Every MAC text conversion, on the texts the platform's sources actually hand over.
#include <gtest/gtest.h>

#include <cstring>

#include "base/text_copy.h"
#include "core/mac_text.h"

namespace
{
// The first byte is zero and the rest mix digits with letters, so lost padding or the wrong letter
// case shows up in the text.
const uint8_t kSample[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const uint8_t kOnes[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

TEST(MacText, BytesToText)
{
    char out[18];
    // The filler leaves no zero byte in the buffer, so the comparison passes only if the
    // conversion writes its own terminator: 17 characters plus one for the dashed text, 12 plus
    // one for the key.
    memset(out, 'Z', sizeof out);
    mac_to_dashed_str(kSample, out);
    EXPECT_STREQ(out, "00-1A-2B-3C-4D-5E");
    mac_to_dashed_str(kOnes, out);
    EXPECT_STREQ(out, "FF-FF-FF-FF-FF-FF");
    // Filled again because the dashed text has the same length, and its old terminator would hide
    // a missing one here.
    memset(out, 'Z', sizeof out);
    mac_to_colon_lower(kSample, out);
    EXPECT_STREQ(out, "00:1a:2b:3c:4d:5e");
    char key[13];
    memset(key, 'Z', sizeof key);
    mac_to_hex12_upper(kSample, key);
    EXPECT_STREQ(key, "001A2B3C4D5E");
}

TEST(MacText, FormatInPlace)
{
    // Hexadecimal digits are raised to upper case and every other character becomes a dash, one
    // for one, so the length stays the same: in "gz:0G" only the 0 survives, giving "---0-".
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF"},
        {"0a:1b:2c:3d:4e:5f", "0A-1B-2C-3D-4E-5F"},
        {"AA-BB-CC-DD-EE-FF", "AA-BB-CC-DD-EE-FF"},
        {"gz:0G", "---0-"},
        {"", ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        // The conversion overwrites its input, so each literal is first copied into writable
        // memory.
        copy_text_bounded(buf, c.in);
        mac_format(buf);
        EXPECT_STREQ(buf, c.want) << c.in;
    }
}

TEST(MacText, TextToBytes)
{
    // Every separator and the end of the text close a byte, which is why the empty text still
    // stores one. Under the LAN rule g counts as 16, so "0g" gives 0 * 16 + 16 = 0x10; under the
    // hexadecimal rule g and the colon each close a byte, so "0g:1" gives three.
    struct Case {
        const char *in;
        bool alnum; // the LAN status rule, where every letter counts
        uint8_t want[6];
        size_t stored;
    } cases[] = {
        {"00:1a:2b:3c:4d:5e", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, 6},
        {"00-1A-2B-3C-4D-5E", false, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, 6},
        // A stray letter ends the byte under the hexadecimal rule and counts under the LAN rule.
        {"0g:1", false, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, 3},
        {"0g:1", true, {0x10, 0x01, 0xee, 0xee, 0xee, 0xee}, 2},
        // Long digit runs keep their low byte; past six bytes nothing more is stored.
        {"123:4:5:6:7:8:9:a", false, {0x23, 0x04, 0x05, 0x06, 0x07, 0x08}, 6},
        {"1:2", false, {0x01, 0x02, 0x00, 0x00, 0x00, 0x00}, 2},
        {"", false, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 1},
        {"", true, {0x00, 0xee, 0xee, 0xee, 0xee, 0xee}, 1},
    };
    for (const Case &c : cases) {
        uint8_t out[6];
        // The filler tells the two rules apart after a short text: the hexadecimal one zeroes the
        // bytes it did not reach, the LAN one leaves them as they were.
        memset(out, 0xee, sizeof out);
        size_t n = c.alnum ? mac_text_to_bytes_alnum(c.in, out) : mac_text_to_bytes(c.in, out);
        EXPECT_EQ(n, c.stored) << c.in;
        EXPECT_EQ(memcmp(out, c.want, 6), 0) << c.in << (c.alnum ? " (alnum)" : "");
    }
}

TEST(MacText, HexDigitsUpper)
{
    // Characters that are not hexadecimal digits are skipped rather than ending the text, so
    // quotes, colons and the brace vanish. The limit counts digits without the terminator; 23
    // digits therefore fill the 24 bytes of the buffer exactly.
    struct Case {
        const char *in;
        size_t max;
        const char *want;
    } cases[] = {
        {"\"0a:1b:2c:3d:4e:5f\"}", 17, "0A1B2C3D4E5F"},
        {"xyz", 17, ""},
        {"0123456789abcdef0123456789", 17, "0123456789ABCDEF0"},
        {"0123456789abcdef0123456789", 23, "0123456789ABCDEF0123456"},
        {"", 17, ""},
    };
    for (const Case &c : cases) {
        char out[24];
        memset(out, 'Z', sizeof out);
        EXPECT_EQ(hex_digits_upper(c.in, out, c.max), strlen(c.want)) << c.in;
        EXPECT_STREQ(out, c.want) << c.in;
    }
}

TEST(MacText, TextToNumber)
{
    // Each digit shifts the number left by four bits, so in the 20-digit case the leading 0123
    // falls out of the 64 bits.
    struct Case {
        const char *in;
        uint64_t want;
    } cases[] = {
        {"025A00000001", 0x025A00000001ull},
        {"0a1B2c", 0x0a1b2cull},
        {"02:5a", 0x02ull}, // a separator ends the number
        {"", 0},
        {"xyz", 0},
        {"0123456789abcdef0123", 0x456789abcdef0123ull}, // the last 16 digits
    };
    for (const Case &c : cases)
        EXPECT_EQ(mac_text_to_number(c.in), c.want) << c.in;
    EXPECT_EQ(mac_text_to_number(nullptr), 0u);
}
// Numbers must sort as the bytes do: the client view orders its records by them.
TEST(MacText, BytesToNumberAndBack)
{
    // With the bytes taken in the opposite order, low would become 0xffffffffff00 and high 1, and
    // the comparison below would fail.
    const uint8_t low[6] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t high[6] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(mac_bytes_to_number(low), 0x00ffffffffffull);
    EXPECT_LT(mac_bytes_to_number(low), mac_bytes_to_number(high));
    // All six bytes differ, so any two swapped on the way there or back are noticed.
    const uint8_t mac[6] = {0x58, 0x4c, 0x52, 0x00, 0xa0, 0x30};
    uint8_t back[6] = {};
    mac_number_to_bytes(mac_bytes_to_number(mac), back);
    EXPECT_EQ(memcmp(back, mac, 6), 0);
}

TEST(MacText, StrictPairs)
{
    // Reading stops after the requested number of pairs, which is why "   (hex)" does no harm
    // after three. The short texts end at different points of a pair, and each must be refused at
    // its terminator. The first and last bytes matter only in rows that succeed.
    struct Case {
        const char *in;
        size_t count;
        bool ok;
        uint8_t first, last;
    } cases[] = {
        {"00:1a:2B:3c:4D:5e", 6, true, 0x00, 0x5E},
        {"AC-DE-48-00-00-01", 6, true, 0xAC, 0x01},
        {"AC-DE-48   (hex)", 3, true, 0xAC, 0x48},
        {"00:1a-2B:3c:4D:5e", 6, false, 0, 0}, // one separator throughout
        {"00.1a.2B.3c.4D.5e", 6, false, 0, 0},
        {"00:1a:2B:3c:4D:5", 6, false, 0, 0},
        {"0:1a:2B:3c:4D:5e", 6, false, 0, 0},
        {"00:1g:2B:3c:4D:5e", 6, false, 0, 0},
        {"", 6, false, 0, 0},
        {"0", 6, false, 0, 0},
        {"00", 6, false, 0, 0},
        {"00:", 6, false, 0, 0},
        {"0A", 1, true, 0x0A, 0x0A},
    };
    for (const Case &c : cases) {
        uint8_t out[6] = {};
        // A wrong result ends the test here, since the bytes checked below mean nothing without
        // the expected success.
        ASSERT_EQ(mac_pairs_strict(c.in, c.count, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out[0], c.first) << c.in;
            EXPECT_EQ(out[c.count - 1], c.last) << c.in;
        }
    }
    uint8_t out[6];
    EXPECT_FALSE(mac_pairs_strict(nullptr, 6, out));
    // A count of zero is refused even though the text itself is a valid pair.
    EXPECT_FALSE(mac_pairs_strict("00", 0, out));
}

} // namespace
