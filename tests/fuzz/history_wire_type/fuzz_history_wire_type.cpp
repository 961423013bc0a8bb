// The wire-type history over arbitrary bytes, brought up to date from a table of two clients as
// each cycle does.  A file that cannot be read as JSON fails the update and is left as it was;
// otherwise the file left behind is a JSON array naming both clients with their types.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <json-c/json.h>

#include "base/text_copy.h"
#include "check/state_files.h"
#include "clients/client_entry.h"
#include "common/temp_root.h"
#include "log/log.h"

namespace
{
bool names(json_object *arr, const char *mac, const char *type)
{
    size_t n = json_object_array_length(arr);
    for (size_t i = 0; i < n; ++i) {
        json_object *el = json_object_array_get_idx(arr, i), *m = nullptr, *t = nullptr;
        if (json_object_object_get_ex(el, "mac", &m) && json_object_object_get_ex(el, "type", &t) &&
            strcmp(json_object_get_string(m), mac) == 0)
            return strcmp(json_object_get_string(t), type) == 0;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static temp_root root;
    static client_entry table[kClientSlots];
    static bool once = [] {
        root.write("/tmp/lanroster/.keep", "");
        client_entry &a = table[0];
        a.in_use = 1;
        copy_text_bounded(a.mac, "02-AA-00-00-00-01");
        copy_text_bounded(a.wire_type, "wireless");
        client_entry &b = table[7];
        b.in_use = 1;
        copy_text_bounded(b.mac, "02-AA-00-00-00-02");
        copy_text_bounded(b.wire_type, "wired");
        return true;
    }();
    (void)once;
    g_log_level = 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    root.write("/tmp/lanroster/history_wire_type", input);
    if (update_history_wire_type(table) != 0) {
        if (root.read("/tmp/lanroster/history_wire_type") != input)
            __builtin_trap();
        return 0;
    }
    json_object *after =
        json_object_from_file(root.path("/tmp/lanroster/history_wire_type").c_str());
    if (!json_object_is_type(after, json_type_array) ||
        !names(after, "02-AA-00-00-00-01", "wireless") ||
        !names(after, "02-AA-00-00-00-02", "wired"))
        __builtin_trap();
    json_object_put(after);
    return 0;
}
