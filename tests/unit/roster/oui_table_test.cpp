// The vendor table: which lines of a listing become prefixes, and the lookups over them.
#include <gtest/gtest.h>

#include <string>

#include "common/mem_stream.h"
#include "common/temp_root.h"
#include "roster/oui_table.h"

namespace
{
// Reads a listing from memory into a fresh table, then checks how many prefixes were kept and
// which name a MAC address finds. The helper parses in its constructor, so every case starts from
// an empty table. The last test goes through the process-wide table instead, which loads its file
// at the first lookup and keeps the outcome until it is reset.
struct listing {
    oui_table table;
    size_t kept = 0;
    explicit listing(const std::string &text)
    {
        mem_stream f(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        kept = oui_table_read(f.get(), table);
    }
    std::string vendor(uint8_t a, uint8_t b, uint8_t c) const
    {
        // The last three bytes are the same filler for every query, so a result depends on the
        // prefix alone.
        const uint8_t mac[6] = {a, b, c, 0x10, 0x20, 0x30};
        return oui_table_lookup(table, mac);
    }
};

// Each vendor has a "(hex)" and a "(base 16)" line and just the first kind counts, so these eleven
// lines give 2. 00-22-72 stands before 00-00-0C, so the listing is not in numeric order.
const std::string kDebianExcerpt = "OUI/MA-L                      Organization\n"
                                   "company_id                    Organization\n"
                                   "                              Address\n"
                                   "\n"
                                   "00-22-72   (hex)\t\tAmerican Micro-Fuel Device Corp.\n"
                                   "002272     (base 16)\t\tAmerican Micro-Fuel Device Corp.\n"
                                   "\t\t\t\t2181 Buchanan Loop\n"
                                   "\t\t\t\tUS\n"
                                   "\n"
                                   "00-00-0C   (hex)\t\tCisco Systems, Inc\n"
                                   "00000C     (base 16)\t\tCisco Systems, Inc\n";

TEST(OuiTable, ReadsPrefixLinesAndPassesOverTheRest)
{
    struct Case {
        const char *what;
        std::string text;
        // Counts distinct prefixes, not lines: two lines for 11-22-33 give 1. The megabyte name
        // gives one prefix and the line after it another, so the tail that is cut off must not
        // pass for a line.
        size_t kept;
        uint8_t a, b, c;
        std::string vendor;
    } cases[] = {
        {"the registry's own layout", kDebianExcerpt, 2, 0x00, 0x00, 0x0C, "Cisco Systems, Inc"},
        {"a prefix in the middle of the order", kDebianExcerpt, 2, 0x00, 0x22, 0x72,
         "American Micro-Fuel Device Corp."},
        {"an unknown prefix", kDebianExcerpt, 2, 0x00, 0x22, 0x73, ""},
        {"no final newline", "AC-DE-48   (hex)\t\tPrivate", 1, 0xAC, 0xDE, 0x48, "Private"},
        {"lower-case digits and CRLF", "ac-de-49   (hex)\t\tLower Ltd \r\n", 1, 0xAC, 0xDE, 0x49,
         "Lower Ltd"},
        {"the first line of a prefix wins",
         "11-22-33   (hex)\t\tFirst\n11-22-33   (hex)\t\tSecond\n", 1, 0x11, 0x22, 0x33, "First"},
        {"garbage lines",
         "11-22-3G   (hex)\t\tBad digit\n11:22:33   (hex)\t\tColons\n11-22-33 (base 16) X\n"
         "\x01\x02\xff\xfe\n11-22-33\n11-22-33   (hex)\n112233     (hex)\t\tNo dashes\n",
         0, 0x11, 0x22, 0x33, ""},
        {"a megabyte line before a good one",
         std::string(1 << 20, 'x') + "\n22-33-44   (hex)\t\tAfter\n", 1, 0x22, 0x33, 0x44, "After"},
        {"a megabyte name is cut",
         "22-33-45   (hex)\t\t" + std::string(1 << 20, 'n') + "\n33-44-55   (hex)\t\tNext\n", 2,
         0x22, 0x33, 0x45, std::string(kOuiNameMax, 'n')},
        {"an empty file", "", 0, 0x00, 0x00, 0x0C, ""},
    };
    for (const Case &c : cases) {
        listing l(c.text);
        EXPECT_EQ(l.kept, c.kept) << c.what;
        EXPECT_EQ(l.vendor(c.a, c.b, c.c), c.vendor) << c.what;
    }
}

TEST(OuiTable, LooksUpEveryPrefixOfAShuffledListing)
{
    std::string text;
    // Steps from 255 to 0 by 3, which makes 255 / 3 + 1 = 86 prefixes in falling order: FF-00-00,
    // FC-03-00 and so on to 00-FF-00.
    for (int i = 255; i >= 0; i -= 3) {
        char line[64];
        snprintf(line, sizeof line, "%02X-%02X-00   (hex)\t\tVendor %d\n", i, 255 - i, i);
        text += line;
    }
    listing l(text);
    ASSERT_EQ(l.kept, 86u);
    // Tries all 256 pairs, also those between two kept neighbours: 254 gives FE-01-00, and (255 -
    // 254) % 3 is 1, so no name may come back.
    for (int i = 255; i >= 0; --i) {
        std::string want = (255 - i) % 3 == 0 ? "Vendor " + std::to_string(i) : "";
        EXPECT_EQ(l.vendor(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 0), want) << i;
    }
}

TEST(OuiTable, DaemonTableComesFromTheFileUnderTheRoot)
{
    temp_root root;
    const uint8_t mac[6] = {0x00, 0x00, 0x0C, 1, 2, 3};
    // Drops whatever an earlier test in this process may have loaded; the first lookup below then
    // has to look for the file.
    oui_vendor_reset();
    EXPECT_STREQ(oui_vendor_of(mac), "") << "no file";
    // Written without a reset, so the next lookup still answers from the failed load.
    root.write(kOuiFilePath, kDebianExcerpt);
    EXPECT_STREQ(oui_vendor_of(mac), "") << "loaded once: the missing file stays missing";
    oui_vendor_reset();
    EXPECT_STREQ(oui_vendor_of(mac), "Cisco Systems, Inc");
    // Leaves no table from this temporary root behind for later tests.
    oui_vendor_reset();
}
} // namespace
