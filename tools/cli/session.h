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
    uint32_t canChannels;
    uint32_t linChannels;
    bool udp;
};
// The known models; nullptr for a number that is not one.
const ModelInfo* FindModel(uint32_t model);
const std::vector<ModelInfo>& Models();
// How messages name a model: "model 48 TERNLINK-A2-TCP", "model 99" when unknown.
std::string ModelText(uint32_t model);

// "1 frame", "2 frames".
std::string Count(uint64_t n, const char* noun);

// Server mode: how long a command that needs the device waits for it by default.
inline constexpr uint32_t kDefaultConnectTimeoutMs = 5000;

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
    // "1 frame", "2 frames".
    std::string Count(uint64_t n, const char* noun);

    // Server mode: how long to wait for the device; unset, the command's default.
    std::optional<uint32_t> connectTimeoutMs;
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
    // The channels have passed CheckChannels. A failure's *error ends with the cause
    // the library gave, when it gave one.
    bool Start(const std::vector<uint8_t>& channels, bool waitForPeer, std::string* error);

    // Sends the frames in order; echo asks the device to echo each. The number sent.
    size_t Transmit(const std::vector<Frame>& frames, bool echo);

    // LIN (lin_session.cpp). The model's LIN channel count.
    uint32_t LinChannelCount() const;
    // "" when the LIN channels exist on the model; else the mistake.
    std::string CheckLinChannels(const std::vector<uint8_t>& linChannels) const;
    // Sets the LIN channels up at kLinBitrate, as masters (which send headers) or not,
    // and starts them; the first start connects the device. The device must answer
    // the setup, so in server mode it has to have connected already.
    bool StartLin(const std::vector<uint8_t>& linChannels, bool master, std::string* error);
    // As master on a started LIN channel: publishes the frame's data for its identifier
    // (when it has data), then sends the header. False with *error when the device
    // did not take them.
    bool TransmitLin(const Frame& frame, std::string* error);

    // Appends what arrived within waitMs (at most max items) to *out, LIN frames as
    // lin frames; bus-usage and GPS items are passed over.
    size_t Receive(std::vector<Frame>* out, uint32_t max, int32_t waitMs);

    // What happened to the link since the last call, one message each: lost (with the
    // library's reason while reconnecting fails), back. A TCP client's link counts as
    // back when frames arrive again (framesArrived); a server's by its connected devices.
    std::vector<std::string> LinkNews(bool framesArrived);
    // ": <cause>" from the library's latest failure line since the last look, or "".
    std::string Reason();

    // Writes one entry of the channel's periodic-send table on the device at once:
    // frame (classic or CAN FD) every intervalMs (1 to 65535) in slot 0 to
    // YCAN_MAX_AUTO_SEND - 1, or the slot switched off. False when the library refused it.
    bool SetPeriodic(uint8_t channel, uint16_t slot, uint32_t intervalMs, const Frame& frame, bool enable);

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
    std::vector<YCANChannelHandle> linStarted_;
    std::vector<tagYCANDataObj> rxBuffer_;
    bool linkUp_ = true;      // as LinkNews last told it
    std::string lastReason_;  // the reconnect failure last told
};

}  // namespace ternlink::cli
