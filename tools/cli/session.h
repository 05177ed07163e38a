// One device opened through the public interface for the time of a command: its
// connection settings, the channels started, the bit rates set, frames sent and
// received. Every frame received goes through the device's merged receive, so classic
// and CAN FD frames, echoes and error frames of all channels come in one stream in the
// order they arrived. Used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "ternlink.h"

namespace ternlink::cli {

enum class LinkMode { kDefault, kClient, kServer, kUdp };

struct ModelInfo {
    uint32_t model;
    const char* name;
    bool udp;
};
// The known models; nullptr for a number that is not one.
const ModelInfo* FindModel(uint32_t model);
const std::vector<ModelInfo>& Models();

// The device options every command takes.
struct DeviceOptions {
    uint32_t model = YCAN_MODEL_TERNLINK_A2_TCP;
    uint32_t index = 0;
    std::string host;
    uint16_t port = 0;
    LinkMode mode = LinkMode::kDefault;  // the model's transport: client for TCP, udp for UDP
    uint16_t localPort = 0;
    std::optional<uint32_t> bitrate;
    std::optional<uint32_t> dataBitrate;
    uint32_t connectTimeoutMs = 5000;  // server mode: how long to wait for the device
};

// "" when the options fit together; otherwise the usage mistake.
std::string CheckDeviceOptions(const DeviceOptions& options);
// The bit rates dynamic configuration accepts.
bool IsNominalBitrate(uint32_t bitrate);
bool IsDataBitrate(uint32_t bitrate);

class Session {
public:
    // Opens and sets up the device; nothing connects yet. Null with *error on failure.
    static std::unique_ptr<Session> Open(const DeviceOptions& options, std::string* error);
    ~Session();  // resets the started channels and closes the device
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The model's CAN channel count.
    uint32_t ChannelCount() const { return channelCount_; }
    // "" when the channels can be started and given the bit rates; else the mistake.
    std::string CheckChannels(const std::vector<uint8_t>& channels) const;
    // Starts the channels (connecting the device), then sets the bit rates. In server
    // mode waitForPeer waits up to the connect time-out for the device to connect.
    // The channels have passed CheckChannels.
    bool Start(const std::vector<uint8_t>& channels, bool waitForPeer, std::string* error);

    // Sends the frames in order; echo asks the device to echo each. The number sent.
    size_t Transmit(const std::vector<Frame>& frames, bool echo);
    // Appends what arrived within waitMs (at most max items) to *out; bus-usage, GPS and
    // LIN items are passed over.
    size_t Receive(std::vector<Frame>* out, uint32_t max, int32_t waitMs);

    // The library's own counters of the device, when it has them.
    bool Counters(tagYCANDeviceCounters* counters) const;

    YCANDeviceHandle Handle() const { return dev_; }
    uint32_t Model() const { return options_.model; }
    uint32_t Index() const { return options_.index; }
    const DeviceOptions& Options() const { return options_; }
    // Where the device is reached, for messages: "127.0.0.1:8000", "port 8001".
    std::string Where() const;

private:
    Session(const DeviceOptions& options, YCANDeviceHandle dev, uint32_t channelCount);
    bool SetBitrates(std::string* error);

    DeviceOptions options_;
    YCANDeviceHandle dev_;
    uint32_t channelCount_;
    std::vector<uint8_t> started_;
    std::vector<tagYCANDataObj> rxBuffer_;
};

}  // namespace ternlink::cli
