// Text from outside made safe once, where it enters: names as valid UTF-8 (NetBIOS names
// decoded from their OEM code page), and the fields of line-format files without separators.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The OEM code pages a Windows client's NetBIOS name may be in.
enum class oem_codepage : uint8_t { cp437, cp850, cp852, cp866 };
constexpr oem_codepage kOemCodepageDefault = oem_codepage::cp850;

// "cp850", "CP850", "850" and the like; false for a page there is no table for.
bool oem_codepage_by_name(const char *name, oem_codepage *out);
// "CP850" and the like.
const char *oem_codepage_name(oem_codepage cp);

// src (len bytes, up to its first zero byte) into dst of size bytes as valid UTF-8: every valid
// sequence as it is, every other byte as U+FFFD.  What does not fit is cut before the first
// character that would not.  Terminated whenever size > 0; returns the bytes written.
size_t text_to_utf8(char *dst, size_t size, const char *src, size_t len);
template <size_t N> size_t text_to_utf8(char (&dst)[N], const char *src)
{
    return text_to_utf8(dst, N, src, src ? strlen(src) : 0);
}

// The same for a name in an OEM code page: bytes below 0x80 are ASCII, the others the page's.
size_t oem_to_utf8(char *dst, size_t size, const uint8_t *src, size_t len, oem_codepage cp);

// Copies len bytes of a field of a line-format text file into dst (room for len bytes, and
// at least 1): a space, a control character (C0, DEL, C1) becomes '_', so a field never splits
// its line or starts another, and an empty field is written as "_", so that it is still one.
// Returns the bytes written, at most len (1 for an empty field).
size_t line_field_copy(char *dst, const char *src, size_t len);
