#include "legacy/ip_text.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>

char *ip_to_text(uint32_t ip_be)
{
    char *text = static_cast<char *>(malloc(INET_ADDRSTRLEN));
    if (!text)
        return nullptr;
    // The dotted form inet_ntop gives, put together by hand: the check cycle asks for one per
    // client, and the library's formatter costs more than the rest of that step.
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip_be);
    char *p = text;
    for (int i = 0; i < 4; ++i) {
        unsigned v = b[i];
        if (v >= 100)
            *p++ = static_cast<char>('0' + v / 100);
        if (v >= 10)
            *p++ = static_cast<char>('0' + v / 10 % 10);
        *p++ = static_cast<char>('0' + v % 10);
        *p++ = i < 3 ? '.' : '\0';
    }
    return text;
}
