// The name decoders over arbitrary bytes: the first byte picks the code page and the room, the
// rest is the name.  Whatever comes out is valid UTF-8 within its room, a valid name comes out
// whole when it fits, a cut never splits a character, and a line field holds no separator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/text_copy.h"
#include "base/utf8.h"
#include "core/text_utf8.h"

namespace
{
bool valid(const char *s, size_t n)
{
    return utf8_valid(reinterpret_cast<const unsigned char *>(s), n);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const oem_codepage pages[] = {oem_codepage::cp437, oem_codepage::cp850, oem_codepage::cp852,
                                  oem_codepage::cp866};
    const oem_codepage cp = pages[data[0] & 3];
    const size_t room = 1 + (data[0] >> 2); // 1 to 64 bytes
    // Exact-size copies, so reading one byte past the name is caught.
    std::vector<char> name(data + 1, data + size);
    const size_t len = name.size();
    const size_t upto = strnlen(name.data(), len);

    std::vector<char> out(room);
    size_t n = text_to_utf8(out.data(), room, name.data(), len);
    if (n >= room || strlen(out.data()) != n || !valid(out.data(), n))
        __builtin_trap();
    if (valid(name.data(), upto) && upto < room &&
        (n != upto || memcmp(out.data(), name.data(), n) != 0))
        __builtin_trap(); // valid text that fits is kept as it is

    n = oem_to_utf8(out.data(), room, reinterpret_cast<const uint8_t *>(name.data()), len, cp);
    if (n >= room || strlen(out.data()) != n || !valid(out.data(), n))
        __builtin_trap();

    // The bounded copy of a valid text stays valid whatever the bound.
    std::string text(name.data(), upto);
    if (valid(text.data(), text.size())) {
        copy_text_bounded(out.data(), text.c_str(), room);
        size_t k = strlen(out.data());
        if (k >= room || !valid(out.data(), k) || text.compare(0, k, out.data()) != 0)
            __builtin_trap();
    }

    std::vector<char> field(len ? len : 1);
    size_t f = line_field_copy(field.data(), name.data(), len);
    if (f > (len ? len : 1) || f == 0)
        __builtin_trap();
    for (size_t i = 0; i < f; ++i) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        if (c <= ' ' || c == 0x7f)
            __builtin_trap();
    }
    return 0;
}
