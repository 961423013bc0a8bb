// Vendor names by the first three bytes of a MAC address, from an OUI listing loaded once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// The longest vendor name kept: the longest of the public registry fits; longer ones are cut.
constexpr size_t kOuiNameMax = 95;

// The listing the daemon reads, under the path root; an absent file leaves every vendor "".
inline constexpr char kOuiFilePath[] = "/usr/share/lanroster/oui.txt";

// One prefix and where its name starts in the string block.
struct oui_row {
    uint32_t prefix; // the 24-bit prefix, first byte highest
    uint32_t offset; // into oui_table::names
};

// Sorted by prefix, one row per prefix (the first line naming a prefix wins); the names are
// NUL-terminated texts one after the other in a single block.
struct oui_table {
    std::vector<oui_row> rows;
    std::vector<char> names;
};

// Reads the "XX-XX-XX   (hex)\t\tName" lines of f into table (emptied first); every other line,
// however long, is passed over.  Returns the number of prefixes kept.
size_t oui_table_read(FILE *f, oui_table &table);
// The vendor of the prefix of mac, or "" (never null).
const char *oui_table_lookup(const oui_table &table, const uint8_t mac[6]);

// The daemon's table, loaded from kOuiFilePath at the first lookup.
const char *oui_vendor_of(const uint8_t mac[6]);
// Tests: forget the daemon's table so the next lookup loads the file again.
void oui_vendor_reset();
