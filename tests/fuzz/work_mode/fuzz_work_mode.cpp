// The mesh level of "/tmp/work_mode" over arbitrary bytes: whatever the file holds, the reader
// gives a number and never fails, and text that is not a JSON object gives level 0.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "check/state_files.h"
#include "common/temp_root.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static temp_root root;
    g_log_level = 0;
    root.write("/tmp/work_mode", std::string(reinterpret_cast<const char *>(data), size));
    int level = work_mode_level();
    size_t i = 0;
    while (i < size && isspace(data[i]))
        ++i;
    if (level != 0 && (i == size || data[i] != '{'))
        __builtin_trap();
    return 0;
}
