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
    return text_file_replace(abs, std::string_view(text, len));
}

int text_file_replace(const char *abs, std::string_view text)
{
    if (place_file(path_of(abs), text.data(), text.size(), 0644, place_how::replace))
        return 0;
    // 0 means success to the caller, so a failure without an errno still gets a cause.
    return errno != 0 ? errno : EIO;
}

template <class Text> void json_append_string(Text *out, const char *s, size_t len)
{
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '\b':
            out->append("\\b");
            break;
        case '\n':
            out->append("\\n");
            break;
        case '\r':
            out->append("\\r");
            break;
        case '\t':
            out->append("\\t");
            break;
        case '\f':
            out->append("\\f");
            break;
        case '"':
            out->append("\\\"");
            break;
        case '\\':
            out->append("\\\\");
            break;
        case '/':
            out->append("\\/");
            break;
        default:
            if (c < ' ') {
                out->append("\\u00");
                out->push_back(kHex[c >> 4]);
                out->push_back(kHex[c & 0xf]);
            } else {
                out->push_back(static_cast<char>(c));
            }
        }
    }
    out->push_back('"');
}

template void json_append_string<std::string>(std::string *, const char *, size_t);
template void json_append_string<page_text>(page_text *, const char *, size_t);
