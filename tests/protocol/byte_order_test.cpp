/*
 * Pins the 16-, 32- and 64-bit byte-order helpers by comparing raw memory with expected bytes, so
 * the same expectations hold on little-endian and big-endian hosts.
 */
#include "transport/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::Hex;

template <typename T>
Bytes MemoryOf(T value) {
    Bytes out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

// The network-order value must lie in memory most significant byte first.
TEST(ByteOrder, HostToNetworkPutsTheMostSignificantByteFirst) {
    EXPECT_EQ(MemoryOf(cc_htons(0x1234)), Hex("12 34"));
    EXPECT_EQ(MemoryOf(cc_htonl(0x12345678u)), Hex("12 34 56 78"));
    EXPECT_EQ(MemoryOf(cc_htonll(0x0102030405060708ULL)), Hex("01 02 03 04 05 06 07 08"));
    EXPECT_EQ(MemoryOf(cc_htonll(0x8000000000000001ULL)), Hex("80 00 00 00 00 00 00 01"));
}

// Each width is loaded from the start of the same eight bytes: the 16-bit load sees F1 E2 and must
// give 0xF1E2. memcpy does the loads because the byte buffer promises no alignment.
TEST(ByteOrder, NetworkToHostReadsBigEndianMemory) {
    const Bytes wire = Hex("F1 E2 D3 C4 B5 A6 97 88");
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    std::memcpy(&v16, wire.data(), 2);
    std::memcpy(&v32, wire.data(), 4);
    std::memcpy(&v64, wire.data(), 8);
    EXPECT_EQ(cc_ntohs(v16), 0xF1E2);
    EXPECT_EQ(cc_ntohl(v32), 0xF1E2D3C4u);
    EXPECT_EQ(cc_ntohll(v64), 0xF1E2D3C4B5A69788ULL);
}

TEST(ByteOrder, ConversionsAreTheirOwnInverse) {
    // The narrower conversions get only the low bits, so 0x0123456789ABCDEF is also tried as
    // 0x89ABCDEF and 0xCDEF.
    for (uint64_t v : {0ULL, 1ULL, 0xFFULL, 0x0123456789ABCDEFULL, ~0ULL}) {
        EXPECT_EQ(cc_ntohll(cc_htonll(v)), v);
        EXPECT_EQ(cc_ntohl(cc_htonl(static_cast<uint32_t>(v))), static_cast<uint32_t>(v));
        EXPECT_EQ(cc_ntohs(cc_htons(static_cast<uint16_t>(v))), static_cast<uint16_t>(v));
    }
}

}  // namespace
}  // namespace ternlink
