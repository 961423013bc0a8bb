#include "legacy/ip_text.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>

char *ip_to_text(uint32_t ip_be)
{
    char *text = static_cast<char *>(malloc(INET_ADDRSTRLEN));
    if (!text)
        return nullptr;
    in_addr a{};
    a.s_addr = ip_be;
    if (!inet_ntop(AF_INET, &a, text, INET_ADDRSTRLEN)) {
        free(text);
        return nullptr;
    }
    return text;
}
