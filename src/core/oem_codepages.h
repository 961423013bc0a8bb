// The high halves of the OEM code pages a NetBIOS name can be written in: small fixed tables,
// as the C library of a router may have no converter for them.
#pragma once

#include <cstdint>

#include "core/text_utf8.h"

// The code points of the bytes 0x80 to 0xFF of cp.
const uint16_t *oem_high_half(oem_codepage cp);
