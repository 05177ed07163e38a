/*
 * Parses dotted IPv4 text strictly, without the shortened, octal or hexadecimal forms that the
 * classic inet_addr accepts.
 */
#include "transport/byte_order.h"

#include <cstdlib>

namespace ternlink {

uint32_t cc_inet_addr(const char* text) {
    if (text == nullptr) {
        return 0xFFFFFFFFu;
    }
    // Four decimal parts of 0-255 separated by dots, nothing else.
    uint32_t host = 0;
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (*p < '0' || *p > '9') {
            return 0xFFFFFFFFu;
        }
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            // Checked at every digit, so value cannot overflow: "256" fails by value, "0001" by
            // digit count, and "010" is decimal 10.
            if (++digits > 3 || value > 255) {
                return 0xFFFFFFFFu;
            }
            ++p;
        }
        host = (host << 8) | value;
        if (part < 3) {
            if (*p != '.') {
                return 0xFFFFFFFFu;
            }
            ++p;
        }
    }
    if (*p != '\0') {
        return 0xFFFFFFFFu;
    }
    return cc_htonl(host);
}

}  // namespace ternlink
