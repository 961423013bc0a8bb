// The sync service's list output over arbitrary bytes, then the mesh device tests against what
// it gave.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/mem_stream.h"
#include "legacy/mesh_filter.h"
#include "log/log.h"
#include "mesh/mesh_dev.h"

// Fills the global mesh_dev_macs table from each input, checks it against the returned count, then
// runs one MAC through the mesh test. The lists outlive the call, so each checked run ends by
// freeing them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    g_log_level = 0;
    mem_stream out(data, size);
    if (!out.get())
        return 0;
    int n = read_sync_list(out.get(), mesh_dev_macs);
    if (n < 0 || n > kMeshDevSlots)
        __builtin_trap();
    for (int i = 0; i < kMeshDevSlots; ++i) {
        // Exactly the first n slots may be set: a gap below n or a pointer beyond it traps.
        if ((i < n) != static_cast<bool>(mesh_dev_macs[i]))
            __builtin_trap();
        if (i < n && strlen(mesh_dev_macs[i].get()) > kMeshDevDigits)
            __builtin_trap();
    }
    uint8_t mac[6] = {0x02, 0x5a, 0x00, 0x00, 0x00, 0x01};
    if (size >= 6)
        memcpy(mac, data, 6);
    add_backhaul_client(n > 0 ? mesh_dev_macs[0].get() : "02:66:00:00:00:20");
    volatile int sink = is_mesh_device_mac(mac);
    (void)sink;
    free_mesh_lists();
    return 0;
}
