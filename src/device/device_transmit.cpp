// Transmit paths: the caller's records are encoded straight into packets, and each
// packet goes out whole on the calling thread, in order, until one is refused.
#include "device/device.h"
#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"

namespace ternlink {

// The one send path: every byte the device sends goes out here and is counted as sent
// or as failed.
bool Device::SendBytes(const uint8_t* buffer, uint32_t length) {
    {
        platform::ReaderLock read(serviceMutex_);
        if (service_ && service_->SendData(buffer, length)) {
            Add(stats_.TxBytes, length);
            return true;
        }
    }
    Add(stats_.TxFailedBytes, length);
    return false;
}

uint32_t Device::SendRaw(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) {
        Add(stats_.TxFailedBytes, length);
        return 0;
    }
    return SendBytes(buffer, length) ? length : 0;
}

bool Device::SendPacket(const PacketBytes& packet) {
    return !packet.empty() && SendBytes(packet.data(), static_cast<uint32_t>(packet.size()));
}

uint32_t Device::SendPackets(const std::vector<PacketBytes>& packets) {
    uint32_t sent = 0;
    for (const PacketBytes& packet : packets) {
        if (packet.empty()) {
            continue;
        }
        if (!SendBytes(packet.data(), static_cast<uint32_t>(packet.size()))) {
            break;
        }
        sent += static_cast<uint32_t>(CPacketUtil::GetPacketFrameCount(packet));
    }
    return sent;
}

uint32_t Device::Transmit(uint32_t channel, const tagYCANTxFrame* frames, uint32_t count) {
    if (!IsCanChannel(channel) || frames == nullptr || count == 0) {
        return 0;
    }
    const uint32_t sent =
        SendPackets(CPacketEncoder::BuildPacketCAN(static_cast<uint8_t>(channel), frames, count, txEchoAll_.load()));
    Add(stats_.channels[channel].TxCAN, sent);
    return sent;
}

uint32_t Device::TransmitFD(uint32_t channel, const tagYCANTxFrameFD* frames, uint32_t count) {
    if (!IsCanChannel(channel) || frames == nullptr || count == 0) {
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
