#include "core/json_file.h"

#include <cerrno>
#include <string>

#include "base/replace_file.h"
#include "paths/paths.h"

int json_file_replace(const char *abs, json_object *obj)
{
    size_t len = 0;
    const char *text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_PLAIN, &len);
    if (!text)
        return ENOMEM;
    if (replace_file(path_of(abs), std::string(text, len), 0644))
        return 0;
    // 0 means success to the caller, so a failure without an errno still gets a cause.
    return errno != 0 ? errno : EIO;
}
