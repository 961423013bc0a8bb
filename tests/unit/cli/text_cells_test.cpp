// Names as lanroster-cli prints them: control characters and broken bytes made harmless, the
// width a terminal gives them, and columns that line up whatever the names hold.
#include <gtest/gtest.h>

#include "cli/text_cells.h"

namespace
{
TEST(CliPrintable, ControlCharactersAndBrokenBytesBecomeOneMarkEach)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"phone", "phone"},
        {"", ""},
        {"a\nb\tc\rd", "a?b?c?d"},
        {"\x1b[2Jtv", "?[2Jtv"},
        {"del\x7f", "del?"},
        {"c1\xc2\x85\xc2\x9b"
         "x",
         "c1??x"},                        // NEL and CSI as C1 code points
        {"caf\xc3\xa9", "caf\xc3\xa9"},   // é stays
        {"\xe5\xae\xb6", "\xe5\xae\xb6"}, // 家 stays
        {"bad\xff\xfe", "bad??"},         // bytes of no sequence
        {"cut\xe5\xae", "cut??"},         // a sequence cut short
        {"\xc0\xaf", "??"},               // an overlong '/'
        {"\xed\xa0\x80", "???"},          // a surrogate
        {std::string("n\0ul", 4), "n?ul"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cli_printable(c.in), c.out) << c.in;
}

TEST(CliDisplayWidth, CountsColumnsNotBytes)
{
    struct Case {
        const char *text;
        size_t width;
    } cases[] = {
        {"", 0},
        {"laptop", 6},
        {"caf\xc3\xa9", 4},              // é: two bytes, one column
        {"cafe\xcc\x81", 4},             // e + combining acute
        {"\xe5\xae\xb6\xe7\x9a\x84", 4}, // 家的: two wide characters
        {"\xea\xb0\x80", 2},             // 가 (Hangul)
        {"\xef\xbc\xa1", 2},             // Ａ fullwidth
        {"\xf0\x9f\x93\xb1phone", 7},    // 📱 + phone
        {"a\xe2\x80\x8b"
         "b",
         2}, // zero-width space
    };
    for (const Case &c : cases)
        EXPECT_EQ(cli_display_width(c.text), c.width) << c.text;
}

TEST(CliTable, ColumnsLineUpByDisplayWidth)
{
    std::string out = cli_table({
        {"NAME", "MAC", "END"},
        {"\xe5\xae\xb6\xe7\x9a\x84", "AA", "x"}, // 4 columns, 6 bytes
        {"caf\xc3\xa9", "B", ""},                // 4 columns, 5 bytes; a last empty cell
        {"tv", "CCCC", "y"},
    });
    EXPECT_EQ(out, "NAME  MAC   END\n"
                   "\xe5\xae\xb6\xe7\x9a\x84  AA    x\n"
                   "caf\xc3\xa9  B\n"
                   "tv    CCCC  y\n");
}
} // namespace
