// mDNS PTR reply reader over arbitrary bytes: the first four bytes are the client's address
// (its octets), the next two the transaction id asked for, the rest is the reply.  The name
// must be valid UTF-8 that fits its buffer and matches the length returned.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "hostlookup/name_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    char ip[16];
    snprintf(ip, sizeof ip, "%u.%u.%u.%u", data[0], data[1], data[2], data[3]);
    uint16_t id = static_cast<uint16_t>(data[4] << 8 | data[5]);
    uint8_t request[kMdnsRequestMax];
    size_t d = 0;
    if (mdns_ptr_request(ip, id, request, &d) != d + 30 || d < 8 || d > 16)
        __builtin_trap();
    // An exact-size copy, so reading one byte past the reply is caught.
    std::vector<uint8_t> reply(data + 6, data + size);
    char name[kHostNameMax + 1];
    int n = mdns_ptr_reply_name(reply.data(), reply.size(), id, d, name);
    if (n < 0 || static_cast<size_t>(n) > kHostNameMax || strlen(name) != static_cast<size_t>(n) ||
        !utf8_valid(reinterpret_cast<const unsigned char *>(name), static_cast<size_t>(n)))
        __builtin_trap();
    return 0;
}
