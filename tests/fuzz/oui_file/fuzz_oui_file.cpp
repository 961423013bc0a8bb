// The vendor listing reader over arbitrary bytes: every prefix kept must be found again by
// the lookup, in order and once, with a terminated name no longer than the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/mem_stream.h"
#include "roster/oui_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mem_stream file(data, size);
    if (!file.get())
        return 0;
    oui_table table;
    size_t n = oui_table_read(file.get(), table);
    if (n != table.rows.size())
        __builtin_trap();
    for (size_t i = 0; i < n; ++i) {
        const oui_row &r = table.rows[i];
        if (r.prefix > 0xFFFFFF || r.offset >= table.names.size() ||
            (i > 0 && table.rows[i - 1].prefix >= r.prefix))
            __builtin_trap();
        size_t left = table.names.size() - r.offset;
        size_t len = strnlen(table.names.data() + r.offset, left);
        if (len == left || len == 0 || len > kOuiNameMax)
            __builtin_trap();
        const uint8_t mac[6] = {static_cast<uint8_t>(r.prefix >> 16),
                                static_cast<uint8_t>(r.prefix >> 8),
                                static_cast<uint8_t>(r.prefix),
                                0,
                                0,
                                0};
        if (oui_table_lookup(table, mac) != table.names.data() + r.offset)
            __builtin_trap();
    }
    return 0;
}
