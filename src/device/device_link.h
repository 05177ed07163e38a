// What a device service may ask of the device that owns it: send packets, ask the
// device something through the request channel, and know how many channels it has.
// The services hold a reference to this interface, never to the device itself, so a
// service can be read, and tested, on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/packet_types.h"

namespace ternlink {

class RequestChannel;

// Where a packet goes out: whole, on the calling thread, counted in the device's
// transmit counters. Any thread, also the processing thread.
class PacketSink {
public:
    virtual ~PacketSink() = default;
    // True when the packet is not empty and the transport took it whole.
    virtual bool SendPacket(const PacketBytes& packet) = 0;
};

class DeviceLink : public PacketSink {
public:
    // Sends packets in order until one is refused; the frames of the packets sent.
    virtual uint32_t SendPackets(const std::vector<PacketBytes>& packets) = 0;
    virtual RequestChannel& Requests() = 0;
    virtual uint32_t CanChannelCount() const = 0;
    virtual uint32_t LinChannelCount() const = 0;
    // The one channel check of every entry point: the model has this channel. The
    // counts never exceed the sizes of the device's per-channel tables.
    bool IsCanChannel(uint32_t channel) const { return channel < CanChannelCount(); }
    bool IsLinChannel(uint32_t channel) const { return channel < LinChannelCount(); }
    // Whether the transmit paths ask the device to echo every frame (reference code 26).
    virtual bool TxEchoAll() const = 0;
    // What the received frames are admitted by: bit n set while CAN channel n (bit
    // 32 + n: LIN channel n) is started, and the system time (100 ns ticks) at which the
    // transport last started. Any thread, without a lock.
    virtual uint64_t StartedChannels() const = 0;
    virtual uint64_t StartTicks() const = 0;
};

}  // namespace ternlink
