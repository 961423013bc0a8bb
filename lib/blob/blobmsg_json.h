// blobmsg <-> JSON: JSON objects into blobmsg elements, and blobmsg rendered as JSON text.
#pragma once

#include "blob/blobmsg.h"

#include <json-c/json.h>

#include <cstddef>
#include <optional>
#include <string>

// Owns one json-c reference.
struct json_ref {
    json_object *obj = nullptr;

    json_ref() = default;
    explicit json_ref(json_object *o) : obj(o) {}
    json_ref(const json_ref &) = delete;
    json_ref &operator=(const json_ref &) = delete;
    json_ref(json_ref &&o) noexcept : obj(o.obj) { o.obj = nullptr; }
    json_ref &operator=(json_ref &&o) noexcept
    {
        if (this != &o) {
            reset(o.obj);
            o.obj = nullptr;
        }
        return *this;
    }
    ~json_ref() { reset(); }
    void reset(json_object *o = nullptr)
    {
        if (obj)
            json_object_put(obj);
        obj = o;
    }
    json_object *release()
    {
        json_object *o = obj;
        obj = nullptr;
        return o;
    }
    json_object *get() const { return obj; }
    explicit operator bool() const { return obj != nullptr; }
};

// Largest JSON file blobmsg_add_json_from_file reads.
static const size_t BLOBMSG_JSON_MAX_FILE = 16u * 1024 * 1024;

// Adds the members of a JSON object to the innermost open container of buf (or its top level).
// Types: object -> TABLE, array -> ARRAY, string -> STRING (cut at an embedded NUL),
// bool -> INT8 0/1, integer in int32 range -> INT32, other integer -> INT64,
// number with fraction or exponent -> DOUBLE, null -> UNSPEC.
// Fails (returning false, buf restored to its size before the call) for input that is not a
// JSON object, nesting deeper than BLOBMSG_MAX_DEPTH counted from the top of buf, numbers
// outside the int64 / finite double range, and when the buffer cannot grow.  Text input must
// also be strict UTF-8, and nothing but white space may follow the object.
bool blobmsg_add_object(blob_buf *buf, json_object *obj);
// One JSON value as an element with the given name.
bool blobmsg_add_json_element(blob_buf *buf, const char *name, json_object *obj);
// Parses text (exactly len bytes; trailing white space allowed) and adds its members.
bool blobmsg_add_json_from_buffer(blob_buf *buf, const char *text, size_t len);
bool blobmsg_add_json_from_string(blob_buf *buf, const char *text);
bool blobmsg_add_json_from_file(blob_buf *buf, const char *path);
// Parses JSON text the same way but keeps the json-c object (nullptr on failure).
json_ref blobmsg_json_parse(const char *text, size_t len);

// JSON text of an attribute that lies within its buffer.
//  list = true: the members of a container: "[...]" for an ARRAY element, "{...}" for anything
//    else (a TABLE element, a bus DATA attribute, a buffer's head).
//  list = false: one element with its name, "name":value (just the value when unnamed).
// indent < 0 is the compact layout; indent >= 0 the TAB-indented layout starting at that level.
// Returns nullopt when no text can be produced (null or broken attribute, list mode on a
// non-container element, nesting deeper than BLOBMSG_MAX_DEPTH, out of memory).
std::optional<std::string> blobmsg_format_json_indent(const blob_attr *attr, bool list, int indent);
std::optional<std::string> blobmsg_format_json(const blob_attr *attr, bool list);
// Text of one element's value alone (no name), as an array member would print.
std::optional<std::string> blobmsg_format_element(const blob_attr *attr, int indent);
