// blobmsg <-> JSON: json-c objects and text into blobmsg, and the two text layouts out of it.
#include "blob/blobmsg_json.h"

#include "base/owned.h"
#include "base/utf8.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace
{

// ---- JSON into blobmsg ----

bool add_value(blob_buf *buf, const char *name, json_object *obj, int depth);

// A failed member clears ok and the remaining members are skipped, though the loop still walks
// over them. Whatever was appended before the failure stays in buf. The two exported functions
// that start a conversion, blobmsg_add_object and blobmsg_add_json_element, cut it off with
// rollback.
bool add_members(blob_buf *buf, json_object *obj, int depth)
{
    bool ok = true;
    json_object_object_foreach(obj, key, val)
    {
        if (ok && !add_value(buf, key, val, depth))
            ok = false;
    }
    return ok;
}

// depth: the number of containers around the element (0 for a member of the root object).
bool add_value(blob_buf *buf, const char *name, json_object *obj, int depth)
{
    // json-c represents JSON null as a null pointer and reports json_type_null for it, so obj may
    // be null here.
    switch (json_object_get_type(obj)) {
    case json_type_null:
        return blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
    case json_type_boolean:
        return blobmsg_add_u8(buf, name, json_object_get_boolean(obj) ? 1 : 0) == 0;
    case json_type_int: {
        int64_t v = json_object_get_int64(obj);
        // json-c keeps large positive values as unsigned and clamps them on the signed read;
        // storing the clamped figure would silently change the number.
        if (v == INT64_MAX && json_object_get_uint64(obj) > uint64_t(INT64_MAX))
            return false;
        // 2147483647 is stored as INT32 and 2147483648 as INT64. Going through int32_t keeps the
        // sign bits: -1 is stored as 0xffffffff, and write_value casts it back to -1.
        if (v >= INT32_MIN && v <= INT32_MAX)
            return blobmsg_add_u32(buf, name, uint32_t(int32_t(v))) == 0;
        return blobmsg_add_u64(buf, name, uint64_t(v)) == 0;
    }
    case json_type_double: {
        double d = json_object_get_double(obj);
        // JSON has no spelling for NaN or infinity, so such a value could not be written out
        // again.
        if (!std::isfinite(d))
            return false;
        return blobmsg_add_double(buf, name, d) == 0;
    }
    case json_type_string:
        return blobmsg_add_string(buf, name, json_object_get_string(obj)) == 0;
    case json_type_array: {
        // An element inside 63 containers may still open the 64th; one already inside 64 may not.
        if (depth + 1 > BLOBMSG_MAX_DEPTH)
            return false;
        size_t c = blobmsg_open_array(buf, name);
        if (!c)
            return false;
        bool ok = true;
        size_t n = json_object_array_length(obj);
        // Array members carry the empty name, and the loop ends at the first one that fails.
        for (size_t i = 0; ok && i < n; i++)
            ok = add_value(buf, "", json_object_array_get_idx(obj, i), depth + 1);
        // The container is closed even after a failed member, so every successful open is paired
        // with a close on the way out of the recursion.
        blobmsg_close_array(buf, c);
        return ok;
    }
    case json_type_object: {
        if (depth + 1 > BLOBMSG_MAX_DEPTH)
            return false;
        size_t c = blobmsg_open_table(buf, name);
        if (!c)
            return false;
        bool ok = add_members(buf, obj, depth + 1);
        blobmsg_close_table(buf, c);
        return ok;
    }
    }
    return false;
}

// Sizes rather than pointers, because the buffer's storage may move while elements are appended.
struct buf_mark {
    size_t size;
    size_t open;
};

buf_mark mark(const blob_buf *buf)
{
    return {buf->buf.size(), buf->open.size()};
}

// Drops whatever a failed conversion appended, so the caller's buffer is as before.
void rollback(blob_buf *buf, buf_mark m)
{
    // Resizing a buffer already shorter than the mark would lengthen it with filler bytes, so it
    // is left alone.
    if (buf->buf.size() < m.size)
        return;
    buf->buf.resize(m.size);
    if (buf->open.size() > m.open)
        buf->open.resize(m.open);
    // The head's own length field has to shrink together with the storage, or readers would walk
    // past the end. The bits outside the length mask are kept, and the word is written back most
    // significant byte first.
    blob_attr *head = blob_head(buf);
    if (head) {
        uint32_t hdr = blob_header(head);
        hdr = (hdr & ~uint32_t(BLOB_ATTR_LEN_MASK)) | uint32_t(m.size);
        unsigned char *p = buf->buf.data();
        p[0] = static_cast<unsigned char>(hdr >> 24);
        p[1] = static_cast<unsigned char>(hdr >> 16);
        p[2] = static_cast<unsigned char>(hdr >> 8);
        p[3] = static_cast<unsigned char>(hdr);
    }
}

// Compares decimal digit strings without converting them, which could overflow. Neither may have
// leading zeros: then the longer one is larger, and for equal lengths byte order is numeric order.
// A value equal to the limit does not exceed it.
bool digits_exceed(const char *d, size_t n, const char *limit)
{
    size_t ln = std::strlen(limit);
    if (n != ln)
        return n > ln;
    return std::memcmp(d, limit, n) > 0;
}

// json-c clamps integers beyond int64 without telling; find them in the text instead.
bool integers_in_range(const char *text, size_t len)
{
    size_t i = 0;
    while (i < len) {
        char c = text[i];
        if (c == '"') {
            // Digits inside strings and keys are not numbers. The byte after a backslash is
            // skipped, so an escaped quote does not end the string early.
            for (i++; i < len && text[i] != '"'; i++) {
                if (text[i] == '\\')
                    i++;
            }
            i++;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            i++;
            continue;
        }
        bool neg = c == '-';
        size_t start = neg ? i + 1 : i;
        size_t j = start;
        while (j < len && text[j] >= '0' && text[j] <= '9')
            j++;
        // A number with a fraction or exponent becomes a double, so the integer limits do not
        // apply; add_value rejects it if it is not finite.
        bool fraction = j < len && (text[j] == '.' || text[j] == 'e' || text[j] == 'E');
        if (!fraction) {
            size_t k = start;
            // Strips leading zeros as digits_exceed requires, but keeps the last digit so that 0
            // stays one digit long.
            while (k + 1 < j && text[k] == '0')
                k++;
            // The negative range reaches one further: -9223372036854775808 passes, while
            // 9223372036854775808 is refused.
            if (digits_exceed(text + k, j - k, neg ? "9223372036854775808" : "9223372036854775807"))
                return false;
        }
        // Steps over the rest of the number; otherwise the digits after the point in
        // 0.99999999999999999999 would be examined as an integer of their own.
        while (j < len && ((text[j] >= '0' && text[j] <= '9') || text[j] == '.' || text[j] == 'e' ||
                           text[j] == 'E' || text[j] == '+' || text[j] == '-'))
            j++;
        i = j > i ? j : i + 1;
    }
    return true;
}

// Frees the tokener on every return path of blobmsg_json_parse. Copying is deleted because two
// owners would free it twice. tok is null when allocation failed, which the user must test.
struct tokener {
    json_tokener *tok;
    tokener() : tok(json_tokener_new_ex(BLOBMSG_MAX_DEPTH + 1)) {}
    tokener(const tokener &) = delete;
    tokener &operator=(const tokener &) = delete;
    ~tokener()
    {
        if (tok)
            json_tokener_free(tok);
    }
};

// ---- blobmsg into JSON text ----

struct writer {
    std::string out;
    bool indent;
    // Set by write_value when nesting is too deep. The unfinished text stays in out, so format
    // must test this before returning it.
    bool failed = false;
};

void separator(writer *w, int level)
{
    if (!w->indent)
        return;
    w->out += '\n';
    // The tab count is clamped to 0..16: level 20 still gives 16 tabs.
    w->out.append(size_t(level < 0 ? 0 : level > 16 ? 16 : level), '\t');
}

// Stops at n bytes or at the first NUL, whichever comes first, so a string value's terminator is
// not printed. Ordinary bytes are copied in runs: for a"b the quote at index 1 flushes a, run
// becomes 2, and b is flushed after the loop.
void put_escaped(writer *w, const char *s, size_t n)
{
    static const char hex[] = "0123456789abcdef";
    w->out += '"';
    size_t run = 0; // start of the bytes not yet copied
    size_t i = 0;
    for (; i < n && s[i]; i++) {
        // The unsigned cast keeps UTF-8 bytes of 0x80 and above from looking negative and being
        // escaped as control characters.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        w->out.append(s + run, i - run);
        run = i + 1;
        switch (c) {
        case '"':
            w->out += "\\\"";
            break;
        case '\\':
            w->out += "\\\\";
            break;
        case '\b':
            w->out += "\\b";
            break;
        case '\n':
            w->out += "\\n";
            break;
        case '\t':
            w->out += "\\t";
            break;
        case '\r':
            w->out += "\\r";
            break;
        default: {
            char e[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
            w->out += e;
        }
        }
    }
    w->out.append(s + run, i - run);
    w->out += '"';
}

// Nested members are checked one by one as they are written.
bool element_ok(const blob_attr *attr)
{
    // Names are not demanded, so an unnamed table member passes and write_element prints its bare
    // value.
    return blobmsg_check_attr_shallow(attr, false);
}

void write_list(writer *w, const void *data, size_t len, bool array, int level, int depth);

void write_value(writer *w, const blob_attr *attr, int level, int depth)
{
    const unsigned char *d = static_cast<const unsigned char *>(blobmsg_data(attr));
    size_t len = blobmsg_data_len(attr);
    char num[512];
    switch (static_cast<enum blobmsg_type>(blob_id(attr))) {
    case BLOBMSG_TYPE_UNSPEC:
        w->out += "null";
        return;
    case BLOBMSG_TYPE_INT8:
        // INT8 doubles as the boolean type, so any nonzero byte prints as true.
        w->out += blobmsg_get_u8(attr) ? "true" : "false";
        return;
    case BLOBMSG_TYPE_INT16:
        std::snprintf(num, sizeof(num), "%d", int(int16_t(blobmsg_get_u16(attr))));
        break;
    case BLOBMSG_TYPE_INT32:
        std::snprintf(num, sizeof(num), "%d", int(int32_t(blobmsg_get_u32(attr))));
        break;
    case BLOBMSG_TYPE_INT64:
        std::snprintf(num, sizeof(num), "%lld", (long long)int64_t(blobmsg_get_u64(attr)));
        break;
    // %lf prints six decimals, so 0.5 becomes 0.500000.
    case BLOBMSG_TYPE_DOUBLE:
        // The largest double needs 309 integer digits; num holds them with room to spare.
        std::snprintf(num, sizeof(num), "%lf", blobmsg_get_double(attr));
        break;
    case BLOBMSG_TYPE_STRING:
        put_escaped(w, reinterpret_cast<const char *>(d), len);
        return;
    case BLOBMSG_TYPE_ARRAY:
    case BLOBMSG_TYPE_TABLE:
        if (depth + 1 > BLOBMSG_MAX_DEPTH) {
            w->failed = true;
            return;
        }
        write_list(w, d, len, blob_id(attr) == BLOBMSG_TYPE_ARRAY, level, depth + 1);
        return;
    }
    // Only the numeric types arrive here; the other cases have returned.
    w->out += num;
}

void write_element(writer *w, const blob_attr *attr, bool with_name, int level, int depth)
{
    const char *name = blobmsg_name(attr);
    if (with_name && name[0]) {
        put_escaped(w, name, std::strlen(name));
        w->out += w->indent ? ": " : ":";
    }
    write_value(w, attr, level, depth);
}

// level only sets the indentation, while depth counts the enclosing containers and feeds the limit
// in write_value. The two differ when the caller starts at a nonzero indent.
void write_list(writer *w, const void *data, size_t len, bool array, int level, int depth)
{
    w->out += array ? '[' : '{';
    level++;
    separator(w, level);
    bool first = true;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr_len(pos, data, len, rem)
    {
        if (w->failed)
            return;
        // An element that fails its check is left out, but its comma is still written: the
        // platform's own formatter does the same and readers of the text may expect it.
        if (!first) {
            w->out += ',';
            separator(w, level);
        }
        first = false;
        if (element_ok(pos))
            write_element(w, pos, !array, level, depth);
    }
    level--;
    separator(w, level);
    w->out += array ? ']' : '}';
}

std::optional<std::string> format(const blob_attr *attr, bool list, bool with_name, int indent)
{
    if (!attr)
        return std::nullopt;
    writer w;
    w.indent = indent >= 0;
    // Only the tab count depends on the level, and it is capped at 16.
    int level = indent < 0 ? 0 : indent > 16 ? 16 : indent;
    try {
        // Text runs about one and a half times the binary size.
        w.out.reserve(blob_raw_len(attr) + blob_raw_len(attr) / 2);
        if (list) {
            // An extended container is itself one nesting level, so its members start at depth 1,
            // just as write_value would pass. A plain root is not counted and its members start at
            // 0, matching add_members for a root object.
            if (blob_is_extended(attr)) {
                unsigned t = blob_id(attr);
                if ((t != BLOBMSG_TYPE_ARRAY && t != BLOBMSG_TYPE_TABLE) || !element_ok(attr))
                    return std::nullopt;
                write_list(&w, blobmsg_data(attr), blobmsg_data_len(attr), t == BLOBMSG_TYPE_ARRAY,
                           level, 1);
            } else {
                write_list(&w, blob_data(attr), blob_len(attr), false, level, 0);
            }
        } else {
            if (!element_ok(attr))
                return std::nullopt;
            write_element(&w, attr, with_name, level, 0);
        }
        if (w.failed)
            return std::nullopt;
        return std::optional<std::string>(std::move(w.out));
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

} // namespace

bool blobmsg_add_json_element(blob_buf *buf, const char *name, json_object *obj)
{
    if (!buf || !blob_head(buf))
        return false;
    buf_mark m = mark(buf);
    // Containers already open in buf count towards the limit: with two open, the value may nest
    // only 62 more.
    if (add_value(buf, name, obj, int(buf->open.size())))
        return true;
    rollback(buf, m);
    return false;
}

bool blobmsg_add_object(blob_buf *buf, json_object *obj)
{
    if (!buf || !blob_head(buf) || !obj || !json_object_is_type(obj, json_type_object))
        return false;
    buf_mark m = mark(buf);
    if (add_members(buf, obj, int(buf->open.size())))
        return true;
    rollback(buf, m);
    return false;
}

json_ref blobmsg_json_parse(const char *text, size_t len)
{
    // json_tokener_parse_ex takes the length as an int.
    if (!text || len > size_t(INT_MAX))
        return json_ref();
    if (!utf8_valid(reinterpret_cast<const unsigned char *>(text), len))
        return json_ref();
    tokener t;
    if (!t.tok)
        return json_ref();
    json_tokener_set_flags(t.tok, JSON_TOKENER_VALIDATE_UTF8);
    json_ref obj(json_tokener_parse_ex(t.tok, text, int(len)));
    if (!obj || json_tokener_get_error(t.tok) != json_tokener_success)
        return json_ref();
    // The tokener stops after the first complete value, so the remainder is inspected here: {}
    // followed by x is refused.
    for (size_t i = json_tokener_get_parse_end(t.tok); i < len; i++) {
        char c = text[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return json_ref();
    }
    // Runs last because the scan relies on the tokener having accepted the syntax.
    if (!integers_in_range(text, len))
        return json_ref();
    return obj;
}

bool blobmsg_add_json_from_buffer(blob_buf *buf, const char *text, size_t len)
{
    json_ref obj = blobmsg_json_parse(text, len);
    // Text such as [1] parses, but blobmsg_add_object refuses it because the root is not an
    // object.
    return obj && blobmsg_add_object(buf, obj.get());
}

bool blobmsg_add_json_from_string(blob_buf *buf, const char *text)
{
    return text && blobmsg_add_json_from_buffer(buf, text, std::strlen(text));
}

bool blobmsg_add_json_from_file(blob_buf *buf, const char *path)
{
    if (!path)
        return false;
    unique_file f(std::fopen(path, "rb"));
    if (!f)
        return false;
    std::string text;
    try {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof(chunk), f.get())) > 0) {
            // Tested before appending, so text never grows beyond the limit; a file of exactly
            // that size is accepted.
            if (text.size() + n > BLOBMSG_JSON_MAX_FILE)
                return false;
            text.append(chunk, n);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    // fread returns 0 both at end of file and on error; this keeps a partly read file from being
    // parsed.
    if (std::ferror(f.get()))
        return false;
    return blobmsg_add_json_from_buffer(buf, text.data(), text.size());
}

std::optional<std::string> blobmsg_format_json_indent(const blob_attr *attr, bool list, int indent)
{
    return format(attr, list, true, indent);
}

std::optional<std::string> blobmsg_format_json(const blob_attr *attr, bool list)
{
    return format(attr, list, true, -1);
}

std::optional<std::string> blobmsg_format_element(const blob_attr *attr, int indent)
{
    // Only the element's own name is dropped; members of a table inside it still print theirs.
    return format(attr, false, false, indent);
}
