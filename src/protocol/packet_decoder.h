// The per-peer stream decoder: absorbs received blocks on the transport's receive
// thread and hands out whole, verified packets on the device's processing thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "protocol/packet_types.h"
#include "protocol/packet_util.h"
#include "protocol/ring_buffer.h"

namespace ternlink {

inline constexpr size_t DECODER_PACKETS_PER_CALL = 50;

class CPacketDecoder {
public:
    // The ring holds up to capacity bytes (10 MiB unless a test asks for less); its
    // storage grows as bytes arrive and is given back when drained.
    explicit CPacketDecoder(std::string peer, uint64_t capacity = DECODER_RING_CAPACITY);
    CPacketDecoder(const CPacketDecoder&) = delete;
    CPacketDecoder& operator=(const CPacketDecoder&) = delete;

    // Stores a received block. Bytes that do not fit are dropped and logged; the
    // stream resynchronises on the next start byte. Null or empty blocks are ignored.
    // Any thread; concurrently with GetPackets.
    void AppendData(const uint8_t* bytes, uint32_t count) TL_EXCLUDES(lock);
    // Stores as much of the block as fits and returns how much that was; says nothing
    // of the rest, which the caller may offer again once packets have been taken out.
    uint32_t AppendSome(const uint8_t* bytes, uint32_t count) TL_EXCLUDES(lock);

    // Replaces the content of packets with the next whole packets of the stream, at
    // most 50, in stream order, and returns their number. Damaged bytes are logged and
    // skipped. The packet buffers already in the vector are reused, so a caller that
    // keeps the vector between calls causes no allocation in the steady state.
    // damage (when given) adds up what was skipped on the way.
    int64_t GetPackets(std::vector<PacketBytes>& packets, StreamDamage* damage = nullptr) TL_EXCLUDES(lock);
    // Bytes held: a partial packet, or bytes not yet taken out. Any thread.
    uint64_t HeldBytes() TL_EXCLUDES(lock);
    // Bytes of ring storage allocated now. Any thread.
    uint64_t StorageBytes() TL_EXCLUDES(lock);
    // Gives a drained ring's large storage back (RingBuffer::Trim). Any thread.
    void Trim() TL_EXCLUDES(lock);

    // The sender text under which the device files this decoder; fixed at construction.
    const std::string& Peer() const { return peer; }

private:
    platform::Mutex lock;
    RingBuffer ring TL_GUARDED_BY(lock);
    const std::string peer;
};

}  // namespace ternlink
