// Hex helpers shared by the blob tests.
#pragma once

#include "blob/blob.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// "07 00 00 1c ..." -> bytes (white space ignored).
inline std::vector<unsigned char> from_hex(const std::string &hex)
{
    std::vector<unsigned char> out;
    int nib = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (nib < 0) {
            nib = v;
        } else {
            out.push_back(static_cast<unsigned char>(nib << 4 | v));
            nib = -1;
        }
    }
    return out;
}

inline std::string to_hex(const void *data, size_t len)
{
    std::string s;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    char b[4];
    for (size_t i = 0; i < len; i++) {
        std::snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

inline std::string norm_hex(const std::string &hex)
{
    std::vector<unsigned char> v = from_hex(hex);
    return to_hex(v.data(), v.size());
}

// The bytes of an attribute as stored, padding included.
inline std::string attr_hex(const blob_attr *attr)
{
    return to_hex(attr, blob_pad_len(attr));
}

// A heap block of exactly the input's size, so that the address sanitizer flags any read
// past its end.
struct exact_bytes {
    std::unique_ptr<unsigned char[]> p;
    size_t n;
    explicit exact_bytes(const std::vector<unsigned char> &v)
        : p(new unsigned char[v.empty() ? 1 : v.size()]), n(v.size())
    {
        for (size_t i = 0; i < n; i++)
            p[i] = v[i];
    }
    const unsigned char *data() const { return p.get(); }
};
