// The one bounded text copy, used for every fixed-width text field.
#pragma once

#include <cstddef>
#include <cstring>

// Copies at most size - 1 characters of src (null counts as empty) and always terminates when
// size > 0; with size 0 nothing is written.  Returns dst.
inline char *copy_text_bounded(char *dst, const char *src, size_t size)
{
    if (!dst || size == 0)
        return dst;
    size_t n = 0;
    if (src) {
        while (n < size - 1 && src[n])
            ++n;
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
