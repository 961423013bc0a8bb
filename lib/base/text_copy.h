// The one bounded text copy, used for every fixed-width text field.
#pragma once

#include <cstddef>
#include <cstring>

// The length of at most max bytes of the text s (len bytes long) that ends on a character
// boundary: when the cut falls inside a UTF-8 sequence, the sequence goes whole.  Bytes that
// belong to no sequence are cut where they stand.  Not inlined: seen through a short literal
// source, GCC takes the look at the cut for a read past the literal, which it never is (the cut
// is only looked at in a text longer than max).
__attribute__((noinline)) inline size_t text_cut_length(const char *s, size_t len, size_t max)
{
    if (len <= max)
        return len;
    size_t n = max;
    auto continuation = [s](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; };
    // A sequence is at most four bytes: its lead is at most three bytes before the cut.
    size_t lead = n;
    while (lead > 0 && n - lead < 3 && continuation(lead))
        --lead;
    if (lead < n && continuation(n) && static_cast<unsigned char>(s[lead]) >= 0xc0)
        n = lead;
    return n;
}

// Copies at most size - 1 characters of src (null counts as empty) and always terminates when
// size > 0; with size 0 nothing is written.  A text that does not fit is cut on a character
// boundary, so a UTF-8 name never ends in a part of a character.  Returns dst.
inline char *copy_text_bounded(char *dst, const char *src, size_t size)
{
    if (!dst || size == 0)
        return dst;
    size_t n = 0;
    if (src) {
        while (n < size && src[n])
            ++n;
        // Only a text that does not fit is cut (and only then is its last byte looked at).
        if (n == size)
            n = text_cut_length(src, n, size - 1);
        std::memcpy(dst, src, n);
    }
    dst[n] = '\0';
    return dst;
}

// The same for a destination array, its size taken from its type.
template <size_t N> char *copy_text_bounded(char (&dst)[N], const char *src)
{
    return copy_text_bounded(dst, src, N);
}
