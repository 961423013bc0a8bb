/*
 * Breaks text input into bounded pieces: a line from a file, tokens from that line, and a number
 * from a token. A caller walks a line by passing each returned position back to next_token until
 * it gets null; no state is kept between calls.
 */
#include "core/line_scan.h"

#include <cerrno>
#include <cstdlib>

namespace
{
// The white space of the scanf family.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
} // namespace

bool read_line_bounded(FILE *f, char *buf, size_t size)
{
    if (!buf || size == 0)
        return false;
    buf[0] = '\0';
    if (!f)
        return false;
    size_t n = 0;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        // Set before the line end test, so an empty line returns true with an empty buf and
        // differs from the end of input.
        any = true;
        if (c == '\n')
            break;
        if (n < size - 1)
            buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    return any;
}

const char *next_token(const char *p, char *out, size_t size)
{
    if (out && size > 0)
        out[0] = '\0';
    if (!p)
        return nullptr;
    while (*p && is_space(*p))
        ++p;
    if (!*p)
        return nullptr;
    size_t n = 0;
    for (; *p && !is_space(*p); ++p)
        if (out && n + 1 < size)
            out[n++] = *p;
    if (out && size > 0)
        out[n] = '\0';
    return p;
}

bool token_to_integer(const char *token, long long *value)
{
    if (!token)
        return false;
    const char *digits = token;
    if (*digits == '-' || *digits == '+')
        ++digits;
    // strtoll would skip leading white space and accept a text without digits as 0; this test
    // rejects both. Trailing characters, as in "12ab", fail the end test below.
    if (*digits < '0' || *digits > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(token, &end, 10);
    if (*end != '\0')
        return false;
    if (value)
        *value = v; // ERANGE leaves LLONG_MIN / LLONG_MAX, the saturation promised
    return true;
}
