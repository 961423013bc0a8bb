/*
 * Converts MAC addresses between six bytes, text and a number, with byte 0 as the most
 * significant. The formatters share one digit writer, and the two tolerant parsers share one
 * accumulator but differ in which characters count as digits and in what becomes of bytes the text
 * does not supply. Code that must reject malformed text needs mac_pairs_strict, since the tolerant
 * parsers accept whatever they are given.
 */
#include "core/mac_text.h"

#include "log/log.h"

namespace
{
const char kUpper[] = "0123456789ABCDEF";
const char kLower[] = "0123456789abcdef";

// With a separator out needs 18 bytes (12 digits, 5 separators, terminator), without one 13.
void pairs(const uint8_t mac[6], const char *digits, char sep, char *out)
{
    size_t o = 0;
    for (int i = 0; i < 6; ++i) {
        out[o++] = digits[mac[i] >> 4];
        out[o++] = digits[mac[i] & 0xf];
        if (sep && i < 5)
            out[o++] = sep;
    }
    out[o] = '\0';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Letters past f count as digits too, up to 35 for z, so they extend a byte where hex_value would
// make them end it.
int alnum_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return -1;
}

// Each character that is no digit closes a byte, however many digits came before: "a:b" stores
// 0x0a and 0x0b and returns 2. Two separators in a row store a zero byte between them, and of a
// longer run only the low eight bits remain, so "123" stores 0x23. Bytes beyond the returned count
// are left untouched.
size_t accumulate(const char *text, uint8_t out[6], int (*digit)(char))
{
    if (!text || !out)
        return 0;
    unsigned acc = 0;
    size_t stored = 0;
    for (const char *p = text; *p && stored < 6; ++p) {
        int v = digit(*p);
        if (v >= 0) {
            acc = acc * 16 + static_cast<unsigned>(v);
        } else {
            out[stored++] = static_cast<uint8_t>(acc);
            acc = 0;
        }
    }
    // The last byte has no separator behind it and is stored here; for an empty text this stores
    // one zero byte and returns 1.
    if (stored < 6)
        out[stored++] = static_cast<uint8_t>(acc);
    return stored;
}
} // namespace

void mac_to_dashed_str(const uint8_t mac[6], char out[18])
{
    pairs(mac, kUpper, '-', out);
}

void mac_to_colon_lower(const uint8_t mac[6], char out[18])
{
    pairs(mac, kLower, ':', out);
}

void mac_to_hex12_upper(const uint8_t mac[6], char out[13])
{
    pairs(mac, kUpper, '\0', out);
}

void mac_hex_upper(char *mac)
{
    if (!mac)
        return;
    for (char *p = mac; *p; ++p)
        if (*p >= 'a' && *p <= 'f')
            *p = static_cast<char>(*p - 'a' + 'A');
}

void mac_format(char *mac)
{
    if (!mac)
        return;
    log_dbg("mac_format", "before format: mac = %s\n", mac);
    for (char *p = mac; *p; ++p) {
        if (*p >= 'a' && *p <= 'f')
            *p = static_cast<char>(*p - 'a' + 'A');
        else if (hex_value(*p) < 0)
            *p = '-';
    }
    log_dbg("mac_format", "after format: mac = %s\n", mac);
}

size_t mac_text_to_bytes(const char *text, uint8_t out[6])
{
    size_t n = accumulate(text, out, hex_value);
    // Clearing the rest keeps old bytes from surviving a short text; a null text clears all six.
    for (size_t i = n; out && i < 6; ++i)
        out[i] = 0;
    return n;
}

size_t mac_text_to_bytes_alnum(const char *text, uint8_t out[6])
{
    // No clearing follows here, so bytes the text does not supply keep their former values.
    return accumulate(text, out, alnum_value);
}

bool mac_pairs_strict(const char *text, size_t count, uint8_t *out)
{
    if (!text || count == 0)
        return false;
    // Each character is looked at only once the one before it matched, so a short text is
    // never read past its terminator.
    char sep = '\0';
    for (size_t i = 0; i < count; ++i) {
        const char *p = text + 3 * i;
        int hi = hex_value(p[0]);
        if (hi < 0)
            return false;
        int lo = hex_value(p[1]);
        if (lo < 0)
            return false;
        // Pairs are written as they are read, so after a false return out may hold the leading
        // ones.
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
        // Leaving before the separator test means text after the last pair is not examined: a
        // count of 3 accepts the first three pairs of a full address.
        if (i + 1 == count)
            break;
        // The first separator binds the later ones, so "aa:bb-cc" fails with a count of 3.
        if ((p[2] != ':' && p[2] != '-') || (sep && p[2] != sep))
            return false;
        sep = p[2];
    }
    return true;
}

size_t hex_digits_upper(const char *src, char *dst, size_t max_digits)
{
    if (!dst)
        return 0;
    size_t n = 0;
    // Separators are skipped without using up max_digits, so "a4-5e" gives "A45E"; dst needs
    // max_digits + 1 bytes.
    for (const char *p = src; p && *p && n < max_digits; ++p) {
        int v = hex_value(*p);
        if (v >= 0)
            dst[n++] = kUpper[v];
    }
    dst[n] = '\0';
    return n;
}

uint64_t mac_bytes_to_number(const uint8_t mac[6])
{
    uint64_t v = 0;
    for (int i = 0; i < 6; ++i)
        v = v << 8 | mac[i];
    return v;
}

void mac_number_to_bytes(uint64_t number, uint8_t out[6])
{
    // Byte 0 comes from a shift by 40 and byte 5 from a shift by 0; bits above the low 48 are
    // dropped.
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(number >> (8 * (5 - i)));
}

uint64_t mac_text_to_number(const char *text)
{
    uint64_t v = 0;
    int d;
    // Reading stops at the first character that is no hex digit, so "1a:2b" gives 0x1a, and null
    // or empty text gives 0. Beyond 16 digits the earliest ones are shifted out.
    for (const char *p = text; p && (d = hex_value(*p)) >= 0; ++p)
        v = (v << 4) | static_cast<uint64_t>(d);
    return v;
}
