/*
 * Buffers one peer's byte stream and cuts it into packets. Received blocks enter the ring through
 * AppendData or AppendSome, and GetPackets has CPacketUtil::GetPacket take them out again in
 * batches. One mutex guards the ring, so appending, trimming and extracting take turns.
 */
#include "protocol/packet_decoder.h"

#include "log/log.h"

namespace ternlink {

CPacketDecoder::CPacketDecoder(std::string peer, uint64_t capacity) : ring(capacity), peer(std::move(peer)) {}

void CPacketDecoder::AppendData(const uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr || count == 0) {
        return;
    }
    platform::MutexLock guard(lock);
    const uint64_t written = ring.Write(bytes, count);
    if (written != count) {
        TL_LOG(
            "%s [ERR] CPacketDecoder::AppendData<%d> : Deocoder Append data len:%d, written:%d buffer data size:%d\n",
            static_cast<int>(count), static_cast<int>(written), static_cast<int>(ring.Size()));
    }
}

uint32_t CPacketDecoder::AppendSome(const uint8_t* bytes, uint32_t count) {
    if (bytes == nullptr || count == 0) {
        return 0;
    }
    platform::MutexLock guard(lock);
    return static_cast<uint32_t>(ring.Write(bytes, count));
}

uint64_t CPacketDecoder::HeldBytes() {
    platform::MutexLock guard(lock);
    return ring.Size();
}

uint64_t CPacketDecoder::StorageBytes() {
    platform::MutexLock guard(lock);
    return ring.Storage();
}

void CPacketDecoder::Trim() {
    platform::MutexLock guard(lock);
    ring.Trim();
}

int64_t CPacketDecoder::GetPackets(std::vector<PacketBytes>& packets, StreamDamage* damage) {
    // The vector's packet buffers are refilled in place rather than released, so a
    // drained stream of similar packets reuses their storage from call to call.
    size_t n = 0;
    {
        platform::MutexLock guard(lock);
        // The cap bounds how long one call keeps appenders waiting for the lock. A full batch of
        // 50 can mean that more packets are still held.
        while (n < DECODER_PACKETS_PER_CALL) {
            if (n == packets.size()) {
                packets.emplace_back();
            }
            if (!CPacketUtil::GetPacket(ring, packets[n], damage)) {
                break;
            }
            ++n;
        }
    }
    // Drops the slots past the last packet: the one a failed GetPacket was given and any left from
    // a larger earlier batch.
    packets.resize(n);
    return static_cast<int64_t>(n);
}

}  // namespace ternlink
