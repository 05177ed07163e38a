// Helpers shared by the protocol tests: byte strings written as hex, packets framed
// by a checksum computed here (not by the code under test); log lines are captured
// with support/log_capture.h.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"
#include "support/wire.h"

namespace ternlink::test {

// "55 00 0a" -> {0x55, 0x00, 0x0A}; blanks and line breaks are ignored.
inline Bytes Hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        const int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A packet around payload: 55, type, param, 00, big-endian length, payload, XOR.
inline Bytes Frame(uint8_t type, uint8_t param, const Bytes& payload, int announcedLength = -1) {
    return test::Packet(type, param, payload, announcedLength);
}

}  // namespace ternlink::test
