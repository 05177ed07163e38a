// Transmit paths: the caller's records are encoded straight into packets, and each
// packet goes out whole on the calling thread, in order, until one is refused.
#include "device/device.h"
#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"

namespace ternlink {

uint32_t Device::SendPackets(const std::vector<PacketBytes>& packets) {
    uint32_t sent = 0;
    std::shared_lock read(serviceMutex_);
    for (const PacketBytes& packet : packets) {
        if (packet.empty()) {
            continue;
        }
        const auto length = static_cast<uint32_t>(packet.size());
        if (!service_ || !service_->SendData(packet.data(), length)) {
            Add(stats_.TxFailedBytes, length);
            break;
        }
        Add(stats_.TxBytes, length);
        sent += static_cast<uint32_t>(CPacketUtil::GetPacketFrameCount(packet));
    }
    return sent;
}

uint32_t Device::Transmit(uint32_t channel, const tagYCANTxFrame* frames, uint32_t count) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels || frames == nullptr || count == 0) {
        return 0;
    }
    const uint32_t sent =
        SendPackets(CPacketEncoder::BuildPacketCAN(static_cast<uint8_t>(channel), frames, count, txEchoAll_.load()));
    Add(stats_.channels[channel].TxCAN, sent);
    return sent;
}

uint32_t Device::TransmitFD(uint32_t channel, const tagYCANTxFrameFD* frames, uint32_t count) {
    if (channel >= canChannelCount_ || channel >= kMaxCanChannels || frames == nullptr || count == 0) {
        return 0;
    }
    const uint32_t sent =
        SendPackets(CPacketEncoder::BuildPacketCANFD(static_cast<uint8_t>(channel), frames, count, txEchoAll_.load()));
    Add(stats_.channels[channel].TxCANFD, sent);
    return sent;
}

uint32_t Device::TransmitData(const tagYCANDataObj* objects, uint32_t count) {
    if (objects == nullptr || count == 0) {
        return 0;
    }
    return SendPackets(CPacketEncoder::BuildPacketMerge(objects, count));
}

}  // namespace ternlink
