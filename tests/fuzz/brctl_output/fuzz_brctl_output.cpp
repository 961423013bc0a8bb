// The bridge tool's listings over arbitrary bytes: bit 0 of the first byte picks showmacs (the
// unbind list, for ports taken from the second byte) or showstp (the port of a few names).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/mem_stream.h"
#include "legacy/bridge_tables.h"
#include "legacy/reader_table.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    g_log_level = 0;
    if (data[0] & 1) {
        int p0 = data[1] % 8 - 1, p1 = (data[1] >> 3) % 8 - 1;
        mem_stream out(data + 2, size - 2);
        reader_table<unbind_entry> list;
        if (!out.get() || !list.allocate((data[0] >> 1) % 8 + 1))
            return 0;
        int n = read_unbind_list(out.get(), list.table(), list.capacity(), p0, p1);
        if (n > *list.capacity())
            __builtin_trap();
        for (int i = 0; i < n; ++i) {
            size_t len = strnlen(list[i].mac, sizeof list[i].mac);
            if (len == 0 || len == sizeof list[i].mac)
                __builtin_trap();
        }
        uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        check_unbind_client_mac(mac, list.data(), n);
        return 0;
    }
    static const char *const names[] = {"ath04", "ath14", "ath0", "eth1", "br-lan"};
    mem_stream out(data + 2, size - 2);
    if (!out.get())
        return 0;
    int port = read_bridge_port(out.get(), names[data[1] % 5]);
    if (port < -1)
        __builtin_trap();
    return 0;
}
