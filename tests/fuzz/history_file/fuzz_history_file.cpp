// The history reader over arbitrary bytes: whatever it keeps is a table the daemon can use
// (within the cap, sorted, no MAC twice, first sighting not after the last, texts terminated),
// and every entry is found again by its MAC.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "log/log.h"
#include "roster/history.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_log_level = 0;
    static auto table = std::make_unique<history_table>();
    bool ok = history_parse(reinterpret_cast<const char *>(data), size, *table);
    if (!ok && table->count != 0)
        __builtin_trap();
    if (table->count < 0 || table->count > kHistoryMax)
        __builtin_trap();
    for (int i = 0; i < table->count; ++i) {
        const history_entry &e = table->rows[i];
        if ((i > 0 && table->rows[i - 1].mac >= e.mac) || e.mac > 0xFFFFFFFFFFFFULL ||
            e.first_seen < 0 || e.first_seen > e.last_seen ||
            strnlen(e.name, sizeof e.name) == sizeof e.name ||
            strnlen(e.vendor, sizeof e.vendor) == sizeof e.vendor)
            __builtin_trap();
        if (history_find(*table, e.mac) != &table->rows[i])
            __builtin_trap();
    }
    return 0;
}
