// Text as a terminal shows it: roster names made printable, their width in columns, and rows
// of cells laid out as an aligned table.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// text with every control character (C0, DEL, C1) and every byte that is not part of a valid
// UTF-8 sequence replaced by '?': a name from the network can neither move the cursor nor
// break a line.
std::string cli_printable(const std::string &text);

// Columns a terminal gives the text: 0 for combining marks and other zero-width characters, 2
// for wide East Asian characters and emoji, 1 for the rest.  The text must be printable.
size_t cli_display_width(const std::string &printable);

// The rows as lines, every column but the last padded with spaces to its widest cell plus
// two.  Cells must be printable.
std::string cli_table(const std::vector<std::vector<std::string>> &rows);
