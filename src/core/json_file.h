// State files, JSON or text, that other programs read while the daemon rewrites them.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/owned.h"

// One member of an object being built: the value is made by the caller and handed over.
struct json_member {
    const char *key;
    json_object *value;
};

// The text of obj's member key, or null when there is none or it is not a string (the JSON text
// of a number or an object is no address or name).
inline const char *json_string_member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v) ||
        !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

// A fixed-width text field as a JSON string: up to its terminator or its end, whichever comes
// first, so a field that was filled to the brim is never read past.
template <size_t N> json_object *json_text_of_field(const char (&field)[N])
{
    return json_object_new_string_len(field, static_cast<int>(strnlen(field, N)));
}

// Adds every member to obj, which then owns the values; a value that could not be made (null)
// fails the whole object, and every value after a failure is released instead of added.  True
// when all were added.
template <size_t N> bool json_add_members(json_object *obj, const json_member (&members)[N])
{
    bool complete = true;
    for (const json_member &m : members) {
        if (!complete || !m.value || json_object_object_add(obj, m.key, m.value) != 0) {
            json_object_put(m.value);
            complete = false;
        }
    }
    return complete;
}

// Writes obj's plain (one-line) JSON text to a temporary file beside the platform path abs,
// flushes it to disk and renames it over the file, so a reader sees the old content or the new
// and never a part.  An existing file keeps its mode; a new one gets 0644.  Returns 0, or the
// errno of the step that failed (the temporary file is removed).
int json_file_replace(const char *abs, json_object *obj);
// The same for a text of any form: JSON already as json-c writes it, or a line format.
int text_file_replace(const char *abs, std::string_view text);

// Appends the plain JSON text json-c writes for the string of len bytes at s: the same escapes
// (slash included), byte for byte, so a file written from it cannot be told apart.  For a
// std::string or a page_text.
template <class Text> void json_append_string(Text *out, const char *s, size_t len);
