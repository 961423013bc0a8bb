#include "core/text_utf8.h"

#include <strings.h>

#include "base/utf8.h"
#include "core/oem_codepages.h"

namespace
{
const char kReplacement[] = "\xef\xbf\xbd"; // U+FFFD

struct page_name {
    oem_codepage cp;
    const char *name;
    const char *digits;
};
const page_name kPages[] = {
    {oem_codepage::cp437, "CP437", "437"},
    {oem_codepage::cp850, "CP850", "850"},
    {oem_codepage::cp852, "CP852", "852"},
    {oem_codepage::cp866, "CP866", "866"},
};

// Appends piece (n bytes) when it fits before the terminator; false when it does not.
bool put(char *dst, size_t size, size_t *at, const char *piece, size_t n)
{
    if (*at + n > size - 1)
        return false;
    memcpy(dst + *at, piece, n);
    *at += n;
    return true;
}

// A code point of the Basic Multilingual Plane as UTF-8; its length.
size_t encode(uint16_t cp, char out[3])
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xc0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3f));
        return 2;
    }
    out[0] = static_cast<char>(0xe0 | cp >> 12);
    out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out[2] = static_cast<char>(0x80 | (cp & 0x3f));
    return 3;
}
} // namespace

bool oem_codepage_by_name(const char *name, oem_codepage *out)
{
    if (!name)
        return false;
    for (const page_name &p : kPages) {
        if (strcasecmp(name, p.name) == 0 || strcmp(name, p.digits) == 0) {
            if (out)
                *out = p.cp;
            return true;
        }
    }
    return false;
}

const char *oem_codepage_name(oem_codepage cp)
{
    for (const page_name &p : kPages)
        if (p.cp == cp)
            return p.name;
    return "CP850";
}

size_t text_to_utf8(char *dst, size_t size, const char *src, size_t len)
{
    if (!dst || size == 0)
        return 0;
    size_t at = 0;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(src);
    for (size_t i = 0; src && i < len && s[i];) {
        size_t n = utf8_sequence_length(s + i, len - i);
        bool fits = n ? put(dst, size, &at, src + i, n) : put(dst, size, &at, kReplacement, 3);
        if (!fits)
            break;
        i += n ? n : 1;
    }
    dst[at] = '\0';
    return at;
}

size_t oem_to_utf8(char *dst, size_t size, const uint8_t *src, size_t len, oem_codepage cp)
{
    if (!dst || size == 0)
        return 0;
    const uint16_t *high = oem_high_half(cp);
    size_t at = 0;
    for (size_t i = 0; src && i < len && src[i]; ++i) {
        char piece[3];
        size_t n = encode(src[i] < 0x80 ? src[i] : high[src[i] - 0x80], piece);
        if (!put(dst, size, &at, piece, n))
            break;
    }
    dst[at] = '\0';
    return at;
}

size_t line_field_copy(char *dst, const char *src, size_t len)
{
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
        bool c1 =
            c == 0xc2 && i + 1 < len && (static_cast<unsigned char>(src[i + 1]) & 0xe0) == 0x80;
        if (c <= ' ' || c == 0x7f || c1) {
            dst[at++] = '_';
            i += c1 ? 1 : 0;
            continue;
        }
        dst[at++] = static_cast<char>(c);
    }
    if (at == 0)
        dst[at++] = '_';
    return at;
}
