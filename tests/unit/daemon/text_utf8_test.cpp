// Names from outside as valid UTF-8: the OEM code pages, the repair of stray bytes, the cut.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/utf8.h"
#include "core/text_utf8.h"

namespace
{

// The length goes in explicitly, so a zero byte inside the string is examined like any other byte
// instead of ending the check.
bool valid(const std::string &s)
{
    return utf8_valid(reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// Converts into a 64-byte buffer. A test may pass a smaller size to force a cut, but never more
// than 64, the real length of the buffer. On each call the returned count is compared with strlen,
// so every test that uses this helper also checks that the result is terminated and that the count
// leaves the terminator out.
std::string oem(const std::string &bytes, oem_codepage cp, size_t size = 64)
{
    char out[64];
    size_t n =
        oem_to_utf8(out, size, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), cp);
    EXPECT_EQ(n, strlen(out));
    return out;
}

TEST(OemToUtf8, NamesInTheirCodePages)
{
    // The wanted bytes are the UTF-8 form of the character that the page assigns. In CP850 the
    // byte 0x9a is Ü, U+00DC, which is written c3 9c. Byte 0x9b stands in two rows because its
    // meaning depends on the page: U+00A2 in CP437, U+00F8 in CP850. The row with the zero byte
    // gives its length of 4, since a plain literal would end at the zero and the test would lose
    // its point.
    struct Case {
        const char *what;
        oem_codepage cp;
        std::string bytes;
        std::string want;
    } cases[] = {
        {"a German PC", oem_codepage::cp850, "B\x9aRO-PC", "B\xc3\x9cRO-PC"},
        {"a Russian PC", oem_codepage::cp866, "\x8f\x8a-\xa8\xa2\xa0\xad",
         "\xd0\x9f\xd0\x9a-"
         "\xd0\xb8\xd0\xb2\xd0\xb0\xd0\xbd"},
        {"a Polish PC", oem_codepage::cp852, "\xa5\x88", "\xc4\x85\xc5\x82"},
        {"the same byte in CP437", oem_codepage::cp437, "\x9b", "\xc2\xa2"},
        {"and in CP850", oem_codepage::cp850, "\x9b", "\xc3\xb8"},
        {"a box drawing character", oem_codepage::cp850, "\xc4", "\xe2\x94\x80"},
        {"ASCII as it is", oem_codepage::cp866, "PC-01 \"x\"", "PC-01 \"x\""},
        {"a zero byte ends the name", oem_codepage::cp850, std::string("AB\0\x9a", 4), "AB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(oem(c.bytes, c.cp), c.want) << c.what;
}

// Every page maps its 128 high bytes to 128 different characters, each valid UTF-8.
TEST(OemToUtf8, EveryHighByteIsOneCharacter)
{
    for (oem_codepage cp :
         {oem_codepage::cp437, oem_codepage::cp850, oem_codepage::cp852, oem_codepage::cp866}) {
        std::set<std::string> seen;
        // The counter is an int because an 8-bit one would wrap after 0xff and the loop would not
        // end.
        for (int b = 0x80; b <= 0xff; ++b) {
            std::string text = oem(std::string(1, static_cast<char>(b)), cp);
            // A character from U+0080 up takes at least two bytes, and the box drawing characters
            // around U+2500 take three, so one high byte must yield two or three.
            EXPECT_TRUE(valid(text) && text.size() >= 2 && text.size() <= 3)
                << oem_codepage_name(cp) << " " << b;
            seen.insert(text);
        }
        // The set drops duplicates, so a count of 128 shows that no two bytes of the page share a
        // character.
        EXPECT_EQ(seen.size(), 128u) << oem_codepage_name(cp);
    }
}

TEST(OemToUtf8, CutBeforeACharacterThatDoesNotFit)
{
    // 16 letters of two bytes each into room for 15 bytes: seven letters.
    std::string name(16, '\x9a');
    // The size of 16 includes the terminator. Seven letters fill 14 bytes, and the eighth would
    // need bytes 15 and 16, so one byte of room stays unused.
    std::string text = oem(name, oem_codepage::cp850, 16);
    EXPECT_EQ(text.size(), 14u);
    EXPECT_TRUE(valid(text));
    // A size of 1 has room for the terminator alone, so the result is empty but still a proper
    // string.
    EXPECT_EQ(oem(name, oem_codepage::cp850, 1), "");
}

TEST(OemCodepage, ByName)
{
    // The match ignores case and accepts the bare number, yet the whole name must fit: the
    // trailing space in "850 " is enough to refuse it. Null and empty names are refused too. For
    // unknown names only the result is checked, not what happens to the output.
    struct Case {
        const char *name;
        bool known;
        oem_codepage cp;
    } cases[] = {
        {"cp850", true, oem_codepage::cp850},
        {"CP866", true, oem_codepage::cp866},
        {"437", true, oem_codepage::cp437},
        {"Cp852", true, oem_codepage::cp852},
        {"cp1252", false, {}},
        {"utf-8", false, {}},
        {"", false, {}},
        {"850 ", false, {}},
        {nullptr, false, {}},
    };
    for (const Case &c : cases) {
        oem_codepage got = oem_codepage::cp437;
        EXPECT_EQ(oem_codepage_by_name(c.name, &got), c.known) << (c.name ? c.name : "(null)");
        if (c.known) {
            EXPECT_EQ(got, c.cp) << c.name;
        }
    }
    EXPECT_STREQ(oem_codepage_name(oem_codepage::cp866), "CP866");
}

TEST(TextToUtf8, StrayBytesBecomeReplacementCharacters)
{
    const std::string r = "\xef\xbf\xbd";
    // Each byte that belongs to no valid sequence gives its own three-byte U+FFFD, so the two
    // bytes of a cut euro sign become two of them. Sizes include the terminator: "abcd" plus one
    // replacement needs 4 + 3 + 1 = 8 bytes, so at size 7 the replacement is dropped whole. Some
    // literals are split in two because the c of "che" is a hex digit and would otherwise be read
    // as part of the \xbc escape.
    struct Case {
        const char *what;
        std::string src;
        size_t size;
        std::string want;
    } cases[] = {
        {"valid text stays",
         "k\xc3\xbc"
         "che \xe2\x82\xac \xf0\x9f\x98\x80",
         64,
         "k\xc3\xbc"
         "che \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"a Latin-1 byte", "caf\xe9", 64, "caf" + r},
        {"an overlong slash", "a\xc0\xaf", 64, "a" + r + r},
        {"a surrogate", "\xed\xa0\x80", 64, r + r + r},
        {"past U+10FFFF", "\xf4\x90\x80\x80", 64, r + r + r + r},
        {"a sequence cut short", "ab\xe2\x82", 64, "ab" + r + r},
        {"a replacement that does not fit is left out", "abcd\xff", 7, "abcd"},
        {"a character that does not fit is left out", "abcd\xc3\xbc", 6, "abcd"},
        {"a zero byte ends the text", std::string("ab\0\xff", 4), 64, "ab"},
        {"no room at all", "abc", 1, ""},
    };
    for (const Case &c : cases) {
        char out[64];
        size_t n = text_to_utf8(out, c.size, c.src.data(), c.src.size());
        EXPECT_EQ(std::string(out), c.want) << c.what;
        EXPECT_EQ(n, c.want.size()) << c.what;
    }
    // Size 0 leaves no room even for a terminator, so the old text must survive. With room but a
    // null source the output becomes an empty string, even though the given length is 5.
    char out[4] = "xyz";
    EXPECT_EQ(text_to_utf8(out, 0, "abc", 3), 0u);
    EXPECT_STREQ(out, "xyz") << "size 0 writes nothing";
    EXPECT_EQ(text_to_utf8(out, sizeof out, nullptr, 5), 0u);
    EXPECT_STREQ(out, "");
}

} // namespace
