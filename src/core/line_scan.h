// Bounded reading of the platform's text sources: one line at a time, white-space tokens.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads the next line of f without its '\n' into buf, keeping at most size - 1 characters; the
// rest of a longer line is read and dropped, so a long line never turns into extra lines.
// buf is always terminated.  False at the end of input when nothing was read.
bool read_line_bounded(FILE *f, char *buf, size_t size);

// Skips white space at p and copies the token that follows, cut to size - 1 characters, into
// out (always terminated).  Returns the position after the whole token, or nullptr (out left
// empty) when only white space remains.
const char *next_token(const char *p, char *out, size_t size);

template <size_t N> const char *next_token(const char *p, char (&out)[N])
{
    return next_token(p, out, N);
}

// A whole token as a decimal integer with an optional sign; values beyond long long saturate.
bool token_to_integer(const char *token, long long *value);
