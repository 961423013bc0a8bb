// The mesh device list over arbitrary bytes: whatever the file holds, the count is a real
// count and a list with no bound device is always ready.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check/readiness.h"
#include "common/temp_root.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static temp_root root;
    g_log_level = 0;
    root.write("/tmp/meshkeeper/mesh_dev_list",
               std::string(reinterpret_cast<const char *>(data), size));
    bound_mesh_dev_count = -1;
    bool ready = check_mesh_dev_versions();
    if (bound_mesh_dev_count < 0 || static_cast<size_t>(bound_mesh_dev_count) > size ||
        (bound_mesh_dev_count == 0 && !ready))
        __builtin_trap();
    // The onboarding marker is read from the same kind of file.
    root.write("/tmp/onboarding", std::string(reinterpret_cast<const char *>(data), size));
    if (check_dev_is_heatbeating() != (size > 0 && data[0] == '1'))
        __builtin_trap();
    return 0;
}
