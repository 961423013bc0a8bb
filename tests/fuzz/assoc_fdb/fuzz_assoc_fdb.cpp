// The association and client FDB readers over arbitrary bytes: bit 0 of the first byte picks
// the file, the other bits the caller's initial capacity; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/mem_stream.h"
#include "legacy/assoc_list.h"
#include "legacy/reader_table.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    g_log_level = 0;
    bool fdb = data[0] & 1;
    int initial = (data[0] >> 1) % 16 + 1;
    mem_stream file(data + 1, size - 1);
    reader_table<assoc_entry> list;
    if (!file.get() || !list.allocate(initial))
        return 0;
    int n = fdb ? read_client_fdb_list(file.get(), list.table(), list.capacity())
                : read_assoc_list(file.get(), list.table(), list.capacity());
    if (n > *list.capacity())
        __builtin_trap();
    for (int i = 0; i < n; ++i) {
        const assoc_entry &rec = list[i];
        size_t len = strnlen(rec.mode, sizeof rec.mode);
        if (len == 0 || len == sizeof rec.mode || (fdb && strcmp(rec.mode, "host") == 0))
            __builtin_trap();
        for (size_t k = len; k < sizeof rec.mode; ++k)
            if (rec.mode[k] != '\0')
                __builtin_trap();
    }
    return 0;
}
