// LIN channels: the per-channel configuration sent to the device when a channel
// starts or resets, header requests and the publish and subscribe tables sent as LIN
// packets, and the device's size and remain values of a channel (reference codes 41
// and 42). Starting and stopping the device itself stays with the device.
//
// Threads: application threads, concurrently. Locks: linConfigMutex_ only to read or
// change a channel's configuration, never across a packet send or a device request,
// so a LIN start waiting for the device does not hold up transmits on other LIN
// channels. The device's LIN start and reset call SetLinEnable and SendLinConfig
// holding the device's start/stop lock across the request, so that a reset of the
// last CAN channel cannot stop the device between a LIN channel's configuration and
// its start bit.
#pragma once

#include <array>
#include <cstdint>

#include "platform/mutex.h"
#include "ternlink.h"

namespace ternlink {

class DeviceLink;

class LinChannels {
public:
    static constexpr uint32_t kMaxChannels = 4;

    struct LinChannelConfig {
        uint32_t Enable = 0, IsMaster = 0, Baudrate = 0, Feature = 0;
    };

    explicit LinChannels(DeviceLink& link) : link_(link) {}

    // Stores the channel's configuration, disabled; sends nothing.
    bool InitLIN(uint32_t linChannel, const tagYCANLinInit* config);
    // Sets the channel's Enable and returns a copy of its configuration; the channel
    // is below kMaxChannels.
    LinChannelConfig SetLinEnable(uint32_t linChannel, uint32_t enable);
    // Sends the configuration as the channel's JSON object; true when the device
    // accepted it.
    bool SendLinConfig(uint32_t linChannel, const LinChannelConfig& config);

    // Header requests, sent only by a master channel; the frames sent.
    uint32_t TransmitLIN(uint32_t linChannel, const tagYCANLinMsg* msgs, uint32_t count);
    uint32_t SetLINPublish(uint32_t linChannel, const tagYCANLinPublish* entries, uint32_t count);
    uint32_t SetLINSubscribe(uint32_t linChannel, const tagYCANLinSubscribe* entries, uint32_t count);

    bool GetLinChannelInfo(uint32_t linChannel, uint32_t& channel, uint32_t& size, uint32_t& remain);
    // Codes 41 and 42: the size or the remain value, written through data.
    bool GetLinSize(uint32_t linChannel, void* data);
    bool GetLinRemain(uint32_t linChannel, void* data);

private:
    DeviceLink& link_;
    platform::Mutex linConfigMutex_;
    std::array<LinChannelConfig, kMaxChannels> linConfig_ TL_GUARDED_BY(linConfigMutex_){};
};

}  // namespace ternlink
