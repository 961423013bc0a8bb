#include "cli/text_cells.h"

#include <algorithm>
#include <cstdint>

#include "base/utf8.h"

namespace
{
struct range {
    uint32_t first, last;
};

// Combining marks, joiners and variation selectors: drawn over the character before them.
constexpr range kZeroWidth[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x0610, 0x061a}, {0x064b, 0x065f},
    {0x0e31, 0x0e31}, {0x0e34, 0x0e3a}, {0x0e47, 0x0e4e}, {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff},
    {0x200b, 0x200f}, {0x20d0, 0x20ff}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xe0100, 0xe01ef},
};
// East Asian wide and fullwidth characters, and the emoji terminals draw two columns wide.
constexpr range kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},   {0x23e9, 0x23ec},
    {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x26a1, 0x26a1},   {0x26bd, 0x26be},
    {0x2705, 0x2705},   {0x2728, 0x2728},   {0x2753, 0x2755},   {0x2e80, 0x303e},
    {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},   {0xa000, 0xa4cf},
    {0xa960, 0xa97f},   {0xac00, 0xd7a3},   {0xf900, 0xfaff},   {0xfe10, 0xfe19},
    {0xfe30, 0xfe6f},   {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x1f300, 0x1f64f},
    {0x1f680, 0x1f6ff}, {0x1f900, 0x1f9ff}, {0x1fa70, 0x1faff}, {0x20000, 0x2fffd},
    {0x30000, 0x3fffd},
};

template <size_t N> bool in(const range (&table)[N], uint32_t cp)
{
    return std::any_of(table, table + N,
                       [cp](const range &r) { return cp >= r.first && cp <= r.last; });
}

// The code point of a valid sequence of n bytes.
uint32_t decode(const unsigned char *s, size_t n)
{
    if (n == 1)
        return s[0];
    uint32_t cp = s[0] & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (s[k] & 0x3f);
    return cp;
}

bool is_control(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}
} // namespace

std::string cli_printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence_length(s + i, text.size() - i);
        if (n == 0 || is_control(decode(s + i, n))) {
            out += '?';
            i += n ? n : 1;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

size_t cli_display_width(const std::string &printable)
{
    size_t width = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(printable.data());
    for (size_t i = 0; i < printable.size();) {
        size_t n = utf8_sequence_length(s + i, printable.size() - i);
        if (n == 0) { // not printable after all: shown as one '?'
            ++width;
            ++i;
            continue;
        }
        uint32_t cp = decode(s + i, n);
        width += in(kZeroWidth, cp) ? 0 : in(kWide, cp) ? 2 : 1;
        i += n;
    }
    return width;
}

std::string cli_table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> widths;
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c)
                widths.push_back(0);
            widths[c] = std::max(widths[c], cli_display_width(row[c]));
        }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size())
                line.append(widths[c] - cli_display_width(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line;
        out += '\n';
    }
    return out;
}
