// The DHCP hook's file over arbitrary bytes, completing a table whose clients the seeds name.
// Every text field must stay terminated within its width, and free slots untouched.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/text_copy.h"
#include "check/state_files.h"
#include "common/temp_root.h"
#include "log/log.h"

namespace
{
client_entry g_table[kClientSlots];

bool terminated(const char *field, size_t width)
{
    return strnlen(field, width) < width;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static temp_root root;
    g_log_level = 0;
    root.write("/tmp/dhcp_hook.file", std::string(reinterpret_cast<const char *>(data), size));
    memset(g_table, 0, sizeof g_table);
    const char *macs[] = {"02-AA-00-00-00-01", "02:AA:00:00:00:02", "02-aa-00-00-00-03"};
    for (int i = 0; i < 3; ++i) {
        client_entry &e = g_table[i * 2];
        e.in_use = 1;
        copy_text_bounded(e.mac, macs[i]);
        copy_text_bounded(e.ip, "UNKNOWN");
        copy_text_bounded(e.hostname, "UNKNOWN");
    }
    fill_ip_hostname_by_dhcp_hook(g_table);
    for (int i = 0; i < kClientSlots; ++i) {
        const client_entry &e = g_table[i];
        if (!terminated(e.ip, sizeof e.ip) || !terminated(e.hostname, sizeof e.hostname) ||
            !terminated(e.mac, sizeof e.mac))
            __builtin_trap();
        if (i % 2 == 1 || i >= 6) {
            if (e.in_use || e.is_online || e.is_static || e.ip[0] || e.hostname[0])
                __builtin_trap();
        }
    }
    return 0;
}
