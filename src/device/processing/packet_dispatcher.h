// Hands each decoded packet to what it is for: frames, errors, bus usage, GPS and LIN
// items to the receive queues, answers to the request channel, authentication answers
// to the device, and replies to the peer's keep-alives, requests and echo requests
// back through the link. One row per packet type names the decoder that reads the
// packet and the handler that takes the result; adding a packet type adds a row (and
// its decoder in the protocol layer, whose framing rules say which heads are valid).
//
// Threads: the processing thread alone calls Dispatch; the dispatcher's scratch space
// is that thread's. It takes no lock of its own; the queues lock themselves, and a
// reply is sent on this thread with no queue lock held.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>

#include "device/device_environment.h"
#include "device/device_link.h"
#include "device/device_stats.h"
#include "device/receive_queues.h"
#include "protocol/packet_items.h"
#include "protocol/packet_types.h"

namespace ternlink {

class PacketDispatcher {
public:
    // Takes the payload of an authentication answer and its tag.
    using AuthResponseHandler = std::function<void(const std::vector<uint8_t>& block, uint8_t tag)>;

    // A start time that says the start is still under way: it lies after every time
    // the clock gives, so the grace holds.
    static constexpr uint64_t kStartUnderWay = UINT64_MAX;

    // Frames of a channel are filed when the link says it is started, or its start
    // (link.StartTicks(), in the environment's clock: the system time at the
    // transport's start in 100 ns ticks, or kStartUnderWay) is less than
    // environment.timings.startGraceMs ago.
    PacketDispatcher(DeviceLink& link, ReceiveQueues& queues, DeviceStats& stats, const DeviceEnvironment& environment,
                     AuthResponseHandler onAuthResponse);
    PacketDispatcher(const PacketDispatcher&) = delete;
    PacketDispatcher& operator=(const PacketDispatcher&) = delete;

    // Dispatches the packets in order, then files the staged frames; waking their
    // readers is the caller's (ReceiveQueues::WakePushedReaders).
    void Dispatch(const std::vector<PacketBytes>& packets);

    // Whether the type has a row; packets of other types are logged and dropped.
    static bool Handles(uint8_t type);

    // What the decoders that yield two things fill: a block or text and its tag, kind
    // or code.
    struct TaggedBytes {
        std::vector<uint8_t> bytes;
        uint8_t tag = 0;
    };
    // A request packet: the peer's request, or the device's answer to one of ours.
    struct RequestPacket {
        uint8_t seq = 0;
        bool isResponse = false;
        DevRequest request;
        DevResponse response;
    };

private:
    struct Row {
        uint8_t type;
        // Decodes the packet into the scratch space and hands the result to the row's
        // handler; false when the packet yielded nothing. Null: the type is ignored.
        bool (*run)(PacketDispatcher& self, const PacketBytes& packet);
        // Named in the "No Valid Data!" line of a packet that yielded nothing, which
        // ends with lineEnd; null: such a packet is dropped silently.
        const char* name;
        const char* lineEnd;
    };
    static const Row kRows[];

    template <auto Decode, auto Handle>
    static bool Run(PacketDispatcher& self, const PacketBytes& packet);

    void HandleCanFrames(const std::vector<_tagPacketDataCAN>& items);
    void HandleCanFdFrames(const std::vector<_tagPacketDataCANFD>& items);
    void HandleBusUsage(const BusUsageItem& report);
    void HandleGps(const std::vector<_tagPacketDataGPS>& items);
    void HandleLin(const std::vector<_tagPacketDataLIN>& items);
    void HandleAuthResponse(const TaggedBytes& block);
    void HandleRequest(const RequestPacket& packet);
    void HandleDevReq(const TaggedBytes& packet);
    // The frames of which channels are filed now: started ones, or all within the
    // start grace. Read once per packet.
    uint64_t AdmittedChannels() const;
    template <typename Item>
    bool TakeFrame(const Item& item, uint32_t channels, uint64_t admitted);
    void SendEcho(const _tagPacketDataCAN& item);
    void SendEcho(const _tagPacketDataCANFD& item);

    DeviceLink& link_;
    ReceiveQueues& queues_;
    DeviceStats& stats_;
    const DeviceEnvironment& environment_;
    AuthResponseHandler onAuthResponse_;
    std::array<const Row*, 256> rowOfType_{};

    // Decoding buffers, kept so the steady state allocates nothing per packet.
    std::tuple<std::vector<_tagPacketDataCAN>, std::vector<_tagPacketDataCANFD>, std::vector<_tagPacketDataGPS>,
               std::vector<_tagPacketDataLIN>, BusUsageItem, TaggedBytes, RequestPacket, uint8_t>
        scratch_;
};

}  // namespace ternlink
