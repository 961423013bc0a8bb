// The history reader's recovery of a damaged file: arbitrary bytes stand as one damaged entry
// between two good ones.  The entry before the damage is always kept with its first sighting;
// the one after it too unless the damage opens a string or a bracket it never closes; and the
// table is one the daemon can use.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/utf8.h"
#include "log/log.h"
#include "roster/history.h"

namespace
{
const char kBefore[] =
    R"({"mac":"00-11-22-33-44-01","first_seen":100,"last_seen":200,"name":"tv","vendor":""})";
const char kAfter[] =
    R"({"mac":"00-11-22-33-44-02","first_seen":300,"last_seen":400,"name":"pad","vendor":""})";
constexpr uint64_t kMacBefore = 0x001122334401ULL;
constexpr uint64_t kMacAfter = 0x001122334402ULL;

// Damage that cannot swallow what follows it: no string, bracket or escape of its own.
bool self_contained(const uint8_t *data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        if (strchr("\"{}[]\\", data[i]) && data[i] != 0)
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_log_level = 0;
    static auto table = std::make_unique<history_table>();
    std::string text = std::string("{\"clients\":[") + kBefore + ",";
    text.append(reinterpret_cast<const char *>(data), size);
    text.append(",").append(kAfter).append("]}");
    history_repairs repairs{};
    if (!history_parse(text.data(), text.size(), *table, &repairs))
        __builtin_trap();
    const history_entry *before = history_find(*table, kMacBefore);
    if (!before || before->first_seen != 100 || strcmp(before->name, "tv") != 0)
        __builtin_trap();
    const history_entry *after = history_find(*table, kMacAfter);
    if (self_contained(data, size) && (!after || after->first_seen != 300))
        __builtin_trap();
    for (int i = 0; i < table->count; ++i) {
        const history_entry &e = table->rows[i];
        size_t n = strnlen(e.name, sizeof e.name), v = strnlen(e.vendor, sizeof e.vendor);
        if ((i > 0 && table->rows[i - 1].mac >= e.mac) || e.first_seen > e.last_seen ||
            n == sizeof e.name || v == sizeof e.vendor ||
            !utf8_valid(reinterpret_cast<const unsigned char *>(e.name), n) ||
            !utf8_valid(reinterpret_cast<const unsigned char *>(e.vendor), v))
            __builtin_trap();
    }
    return 0;
}
