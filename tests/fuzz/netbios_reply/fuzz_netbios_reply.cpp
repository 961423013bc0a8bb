// NetBIOS node status reply reader over arbitrary bytes: the first two bytes are the
// transaction id asked for, the rest is the reply.  The name must fit its field and match the
// length returned, without padding or a control suffix at its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "hostlookup/name_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    uint16_t id = static_cast<uint16_t>(data[0] << 8 | data[1]);
    // An exact-size copy, so reading one byte past the reply is caught.
    std::vector<uint8_t> reply(data + 2, data + size);
    char name[kNetbiosNameField + 1];
    int n = netbios_status_reply_name(reply.data(), reply.size(), id, name);
    if (n < 0 || static_cast<size_t>(n) > kNetbiosNameField ||
        strlen(name) != static_cast<size_t>(n))
        __builtin_trap();
    if (n > 0 && name[n - 1] == ' ')
        __builtin_trap(); // padding never ends a name
    if (n == static_cast<int>(kNetbiosNameField) && static_cast<unsigned char>(name[n - 1]) < 0x20)
        __builtin_trap(); // nor does a control suffix
    return 0;
}
