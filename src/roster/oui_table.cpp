#include "roster/oui_table.h"

#include <algorithm>
#include <cstring>

#include "base/owned.h"
#include "core/line_scan.h"
#include "core/mac_text.h"
#include "log/log.h"
#include "paths/paths.h"

namespace
{
// A prefix line is short; anything longer than a name can be is cut by the line reader and the
// rest of the line dropped, so a megabyte line costs one buffer.
constexpr size_t kLineMax = 256;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The name of a prefix line, or null for any other line; *len its length without the blanks
// around it.
const char *parse_line(const char *line, uint32_t *prefix, size_t *len)
{
    while (is_blank(*line))
        ++line;
    uint8_t bytes[3];
    // The listing joins the pairs with '-' only.
    if (strnlen(line, 8) < 8 || line[2] != '-' || !mac_pairs_strict(line, 3, bytes))
        return nullptr;
    *prefix =
        static_cast<uint32_t>(bytes[0]) << 16 | static_cast<uint32_t>(bytes[1]) << 8 | bytes[2];
    const char *p = line + 8;
    if (!is_blank(*p))
        return nullptr;
    while (is_blank(*p))
        ++p;
    if (strncmp(p, "(hex)", 5) != 0)
        return nullptr;
    p += 5;
    while (is_blank(*p))
        ++p;
    size_t n = strlen(p);
    while (n > 0 && is_blank(p[n - 1]))
        --n;
    *len = std::min(n, kOuiNameMax);
    return n > 0 ? p : nullptr;
}

oui_table g_table;
bool g_loaded = false;
} // namespace

size_t oui_table_read(FILE *f, oui_table &table)
{
    table.rows.clear();
    table.names.clear();
    if (!f)
        return 0;
    char line[kLineMax];
    while (read_line_bounded(f, line, sizeof line)) {
        uint32_t prefix = 0;
        size_t len = 0;
        const char *name = parse_line(line, &prefix, &len);
        if (!name)
            continue;
        table.rows.push_back({prefix, static_cast<uint32_t>(table.names.size())});
        table.names.insert(table.names.end(), name, name + len);
        table.names.push_back('\0');
    }
    // A stable sort keeps the lines of one prefix in file order, so the first one stays.
    std::stable_sort(table.rows.begin(), table.rows.end(),
                     [](const oui_row &a, const oui_row &b) { return a.prefix < b.prefix; });
    auto last =
        std::unique(table.rows.begin(), table.rows.end(),
                    [](const oui_row &a, const oui_row &b) { return a.prefix == b.prefix; });
    table.rows.erase(last, table.rows.end());
    table.rows.shrink_to_fit();
    table.names.shrink_to_fit();
    return table.rows.size();
}

const char *oui_table_lookup(const oui_table &table, const uint8_t mac[6])
{
    uint32_t prefix =
        static_cast<uint32_t>(mac[0]) << 16 | static_cast<uint32_t>(mac[1]) << 8 | mac[2];
    auto it = std::lower_bound(table.rows.begin(), table.rows.end(), prefix,
                               [](const oui_row &r, uint32_t p) { return r.prefix < p; });
    if (it == table.rows.end() || it->prefix != prefix || it->offset >= table.names.size())
        return "";
    return table.names.data() + it->offset;
}

const char *oui_vendor_of(const uint8_t mac[6])
{
    if (!g_loaded) {
        g_loaded = true;
        unique_file f(fopen(path_of(kOuiFilePath).c_str(), "re"));
        if (f) {
            size_t n = oui_table_read(f.get(), g_table);
            log_dbg("oui_vendor_of", "%zu vendor prefixes\n", n);
        }
    }
    return oui_table_lookup(g_table, mac);
}

void oui_vendor_reset()
{
    g_table = oui_table{};
    g_loaded = false;
}
