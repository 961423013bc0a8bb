// NetBIOS node status reply reader over arbitrary bytes: the first two bytes are the
// transaction id asked for (its low bits pick the code page), the rest is the reply.  The name
// must be valid UTF-8 that fits its field and matches the length returned, without padding at
// its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "hostlookup/name_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
    // An exact-size copy, so reading one byte past the reply is caught.
    std::vector<uint8_t> reply(data + 2, data + size);
    const oem_codepage pages[] = {oem_codepage::cp437, oem_codepage::cp850, oem_codepage::cp852,
                                  oem_codepage::cp866};
    netbios_codepage = pages[id & 3];
    char name[kNetbiosNameText + 1];
    int n = netbios_status_reply_name(reply.data(), reply.size(), id, name);
    if (n < 0 || static_cast<size_t>(n) > kNetbiosNameText ||
        strlen(name) != static_cast<size_t>(n) ||
        !utf8_valid(reinterpret_cast<const unsigned char *>(name), static_cast<size_t>(n)))
        __builtin_trap();
    if (n > 0 && name[n - 1] == ' ')
        __builtin_trap(); // padding never ends a name
    return 0;
}
