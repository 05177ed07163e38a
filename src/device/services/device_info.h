// Text conversions of the device-information service.
#pragma once

#include <cstdint>

namespace ternlink {

// A version word from a text such as "V1.02.03": only digits and dots count, split as
// major.minor.patch (missing parts are 0), packed as 0x8000 | (major & 7) << 12 |
// (minor & 0xF) << 8 | (patch & 0xFF). Null reads as the empty text.
uint16_t ParseVersion(const char* text);

}  // namespace ternlink
