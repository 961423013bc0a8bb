// Addresses of the legacy list as dotted text.
#pragma once

#include <cstdint>

// The address (network byte order) as newly allocated dotted text, or nullptr; free() it.
char *ip_to_text(uint32_t ip_be);
