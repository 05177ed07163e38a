// The decoder's steady state: once the output vectors have grown to the stream's
// packets, draining and decoding allocate nothing more. Allocations are counted by
// replacing the global operator new of this test program.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "protocol/packet_decoder.h"
#include "protocol/packet_util.h"
#include "test_support.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements below pair malloc with free; GCC sees free() reached from an
// inlined delete of a new-expression and takes it for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace ternlink {
namespace {

using test::Bytes;

Bytes FullCanPacket(uint8_t param, const Bytes& payload) { return test::Frame(PACKET_TYPE_CAN, param, payload); }

// Drains one GetPackets call and decodes every packet; returns the items decoded.
int64_t DrainOnce(CPacketDecoder& decoder, std::vector<PacketBytes>& packets, std::vector<_tagPacketDataCAN>& items) {
    int64_t total = 0;
    decoder.GetPackets(packets);
    for (const PacketBytes& p : packets) {
        total += CPacketUtil::GetPacketDataCAN(p, items);
    }
    return total;
}

TEST(SteadyState, DrainingFullPacketsAllocatesNothing) {
    Bytes raw(60 * 24, 0x11);
    Bytes compressed(compressBound(static_cast<uLong>(raw.size() * 10)));
    {
        Bytes big;
        for (int i = 0; i < 10; ++i) {
            big.insert(big.end(), raw.begin(), raw.end());
        }
        uLongf size = static_cast<uLongf>(compressed.size());
        ASSERT_EQ(compress(compressed.data(), &size, big.data(), static_cast<uLong>(big.size())), Z_OK);
        compressed.resize(size);
    }
    for (const Bytes& packet : {FullCanPacket(0, raw), FullCanPacket(PACKET_PARAM_COMPRESSED, compressed)}) {
        CPacketDecoder decoder("peer");
        for (int i = 0; i < 200; ++i) {
            decoder.AppendData(packet.data(), static_cast<uint32_t>(packet.size()));
        }
        std::vector<PacketBytes> packets;
        std::vector<_tagPacketDataCAN> items;
        ASSERT_GT(DrainOnce(decoder, packets, items), 0);  // the vectors grow here
        const long before = g_allocations.load();
        int64_t decoded = 0;
        for (int call = 0; call < 3; ++call) {
            decoded += DrainOnce(decoder, packets, items);
        }
        EXPECT_EQ(g_allocations.load() - before, 0);
        EXPECT_EQ(decoded, 150 * static_cast<int64_t>(items.size()));
    }
}

}  // namespace
}  // namespace ternlink
