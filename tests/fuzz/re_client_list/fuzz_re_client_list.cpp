// The range extenders' client list over arbitrary bytes, read and merged as the main AP's cycle
// does, into a table that already holds a local client.  Every text field must stay terminated
// within its width, the local client must keep what the merge rules keep, and nothing may be
// run (the mesh is ready and nothing is due).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/text_copy.h"
#include "check/re_clients.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"

namespace
{
template <size_t N> bool terminated(const char (&field)[N])
{
    return strnlen(field, N) < N;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static temp_root root;
    static bool once = [] {
        root.write("/tmp/lanroster/.keep", "");
        // No command may run: an empty device list and no marker leave nothing due.
        root.write("/tmp/meshkeeper/mesh_dev_list", "{}");
        return true;
    }();
    (void)once;
    g_log_level = 0;
    root.write("/tmp/lanroster/re_client_list",
               std::string(reinterpret_cast<const char *>(data), size));
    memset(myself_client_list, 0, sizeof myself_client_list);
    memset(cur_client_list, 0, sizeof cur_client_list);
    client_entry &local = cur_client_list[3];
    local.in_use = 1;
    copy_text_bounded(local.mac, "02-AA-00-00-00-01");
    copy_text_bounded(local.wire_type, "wireless");
    need_re_client_list = 0;
    last_bound_mesh_dev_count = 0;
    get_re_client_list();
    if (need_re_client_list || !cur_client_list[3].in_use ||
        strcmp(cur_client_list[3].mac, "02-AA-00-00-00-01") != 0)
        __builtin_trap();
    for (const client_entry &e : cur_client_list) {
        if (!e.in_use) {
            if (e.mac[0] || e.ip[0] || e.hostname[0])
                __builtin_trap();
            continue;
        }
        if (!terminated(e.mac) || !terminated(e.ip) || !terminated(e.hostname) ||
            !terminated(e.wire_type) || !terminated(e.connection_type) || !terminated(e.device_id))
            __builtin_trap();
    }
    return 0;
}
