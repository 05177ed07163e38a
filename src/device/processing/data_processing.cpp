// The receive callback and the processing thread: blocks are appended to the stream
// decoder of their sender on the transport's thread; whole packets are taken out and
// dispatched on the device's own thread.
#include <new>

#include "device/device.h"
#include "log/log.h"
#include "platform/thread.h"
#include "protocol/packet_decoder.h"

namespace ternlink {

// Splits receiving into two halves joined by decoders_ and dataEvent_. DealReceivedData finds or
// creates the sender's decoder, appends the block and sets the event; DataProcessThdLoop drains
// the decoders in turn and passes their packets to ProcessPackets. decodersMutex_ guards the list
// of decoders, not the bytes inside them.
void Device::DealReceivedData(const char* sender, const uint8_t* data, int32_t length) {
    Add(stats_.RxBytes, static_cast<uint64_t>(length));
    CPacketDecoder* decoder = GetDecoder(sender);
    if (decoder == nullptr) {
        TL_LOG("%s [ERR] Device::DealReceivedData<%d> : No valid decoder for %s!\n", sender);
        return;
    }
    decoder->AppendData(data, static_cast<uint32_t>(length));
    // Set after the append, so a loop woken by it finds the new bytes.
    dataEvent_.Set();
}

CPacketDecoder* Device::GetDecoder(const char* sender) {
    // One lock covers both search and insertion, so two first blocks of the same sender cannot
    // create two decoders. The list holds owning pointers, so growing it does not move a decoder
    // whose address was handed out.
    std::scoped_lock lock(decodersMutex_);
    for (const auto& decoder : decoders_) {
        if (decoder->Peer() == sender) {
            return decoder.get();
        }
    }
    try {
        decoders_.push_back(std::make_unique<CPacketDecoder>(sender));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return decoders_.back().get();
}

void Device::DataProcessThdLoop() {
    if (workMode_ == 1) {
        TL_LOG("%s Device::DataProcessThdLoop<%d> : Device TcpServer DataProcessThdLoop thread,tid = %u\n",
               platform::CurrentThreadId());
    } else {
        TL_LOG("%s Device::DataProcessThdLoop<%d> : Device TcpClient DataProcessThdLoop thread,tid = %u\n",
               platform::CurrentThreadId());
    }
    std::vector<CPacketDecoder*> snapshot;
    std::vector<PacketBytes> packets;
    while (threadRun_.load()) {
        {
            // The pointers are copied so that decoding and dispatch run without this lock, and a
            // new sender can be added meanwhile.
            std::scoped_lock lock(decodersMutex_);
            snapshot.clear();
            for (const auto& decoder : decoders_) {
                snapshot.push_back(decoder.get());
            }
        }
        bool any = false;
        for (CPacketDecoder* decoder : snapshot) {
            if (decoder->GetPackets(packets) != 0) {
                ProcessPackets(packets);
                any = any || !packets.empty();
            }
        }
        // Waits only after a round without packets; a backlog is worked off without a pause.
        if (!any) {
            dataEvent_.Wait(1);
        }
    }
}

}  // namespace ternlink
