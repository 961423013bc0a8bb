// The lease file reader over arbitrary bytes: the first byte picks the caller's initial
// capacity (so growth from small tables is exercised), the rest is the file.  Every record is
// then looked up, so a field written past its end shows up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/mem_stream.h"
#include "legacy/dhcp_table.h"
#include "legacy/reader_table.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    g_log_level = 0;
    int initial = data[0] % kDhcpTableInitial + 1;
    mem_stream file(data + 1, size - 1);
    reader_table<dhcp_lease> table;
    if (!file.get() || !table.allocate(initial))
        return 0;
    int n = read_dhcp_table(file.get(), table.table(), table.capacity());
    if (n > *table.capacity())
        __builtin_trap();
    volatile size_t sink = 0;
    for (int i = 0; i < n; ++i) {
        const dhcp_lease &rec = table[i];
        if (strnlen(rec.name, sizeof rec.name) == sizeof rec.name ||
            strnlen(rec.ip, sizeof rec.ip) == sizeof rec.ip || rec.client_type > 7)
            __builtin_trap();
        char host[64];
        uint8_t type = 0;
        if (find_hostname_client_type_by_dhcp(table.data(), n, rec.mac, host, &type) != 1)
            __builtin_trap();
        sink = sink + strlen(host) + type;
    }
    return 0;
}
