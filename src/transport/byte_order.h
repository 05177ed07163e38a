// Conversions between host order and network (big-endian) order for packet fields.
// Pure functions: no socket header is needed to use them.
#pragma once

#include <bit>
#include <cstdint>

namespace ternlink {

constexpr uint16_t cc_htons(uint16_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<uint16_t>((v >> 8) | (v << 8));
    } else {
        return v;
    }
}

constexpr uint32_t cc_htonl(uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        return ((v & 0x000000FFu) << 24) | ((v & 0x0000FF00u) << 8) | ((v & 0x00FF0000u) >> 8) |
               ((v & 0xFF000000u) >> 24);
    } else {
        return v;
    }
}

// Each 32-bit half is converted and the halves are exchanged, so the eight bytes in
// memory are the big-endian form of the value.
constexpr uint64_t cc_htonll(uint64_t v) {
    return (static_cast<uint64_t>(cc_htonl(static_cast<uint32_t>(v))) << 32) | cc_htonl(static_cast<uint32_t>(v >> 32));
}

constexpr uint16_t cc_ntohs(uint16_t v) { return cc_htons(v); }
constexpr uint32_t cc_ntohl(uint32_t v) { return cc_htonl(v); }
constexpr uint64_t cc_ntohll(uint64_t v) { return cc_htonll(v); }

// A dotted IPv4 text as a 32-bit address in network order; 0xFFFFFFFF when the text
// is not a valid address.
uint32_t cc_inet_addr(const char* text);

}  // namespace ternlink
