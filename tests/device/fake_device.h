// A device played by the test on top of the fake service: it sees every packet the
// library sends and answers with the packets its script returns, from a thread of its
// own, as a device on the network would. Requests are parsed for the script.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/fake_service.h"
#include "support/wire.h"

namespace ternlink::test {

inline constexpr uint8_t kTypeRequest = 0x50;
inline constexpr uint8_t kTypeAuthRequest = 0x40;
inline constexpr uint8_t kTypeAuthResponse = 0x41;
inline constexpr const char* kDevicePeer = "127.0.0.1:4001";

// One packet the library sent, cut into its fields (payload without the check byte).
struct SentPacket {
    uint8_t type = 0;
    uint8_t param = 0;
    Bytes payload;

    bool IsRequest() const { return type == kTypeRequest && (param & 1) == 0 && payload.size() >= 2; }
    uint8_t Seq() const { return (param >> 1) & 7; }
    uint8_t Tid() const { return payload.size() > 0 ? payload[0] : 0; }
    uint8_t Command() const { return payload.size() > 1 ? payload[1] : 0; }
    Bytes Body() const { return payload.size() > 2 ? Bytes(payload.begin() + 2, payload.end()) : Bytes{}; }
    std::string BodyText() const {
        const Bytes body = Body();
        return std::string(body.begin(), body.end());
    }
};

inline SentPacket ParseSent(const Bytes& packet) {
    SentPacket out;
    if (packet.size() >= 7) {
        out.type = packet[1];
        out.param = packet[2];
        out.payload.assign(packet.begin() + 6, packet.end() - 1);
    }
    return out;
}

inline Bytes TextBytes(const std::string& text, bool withZero = true) {
    Bytes bytes(text.begin(), text.end());
    if (withZero) {
        bytes.push_back(0);
    }
    return bytes;
}

// The device's answer to a request: same seq with the response bit, same tid.
inline Bytes ResponseTo(const SentPacket& request, uint8_t result, const Bytes& body) {
    Bytes payload{request.Tid(), result};
    payload.insert(payload.end(), body.begin(), body.end());
    return Packet(kTypeRequest, static_cast<uint8_t>(request.param | 1), payload);
}

inline Bytes ResponseTo(const SentPacket& request, uint8_t result, const std::string& text) {
    return ResponseTo(request, result, TextBytes(text));
}

inline const char* const kEmulatedIdentity =
    "{\r\n\"Model\":\"Emulator Device\",\r\n\"Firmware\":\"V1.00.00\",\r\n\"Hardware\":\"V1.00.00\",\r\n"
    "\"SN\":\"1234567890\"\r\n}";

class FakeDevice {
public:
    // Returns the packets to deliver in answer to one sent packet (none: silence).
    using Script = std::function<std::vector<Bytes>(const SentPacket&)>;

    FakeDevice(FakeServiceScope& fakes, Script script) : fakes_(fakes), script_(std::move(script)) {
        thread_ = std::thread([this] { Run(); });
        std::scoped_lock lock(fakes_.log->mutex);
        fakes_.log->onSend = [this](const Bytes& block) {
            {
                std::scoped_lock inbox(mutex_);
                inbox_.push_back(block);
            }
            wake_.notify_one();
        };
    }
    ~FakeDevice() {
        {
            std::scoped_lock lock(fakes_.log->mutex);
            fakes_.log->onSend = nullptr;
        }
        {
            std::scoped_lock lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    FakeDevice(const FakeDevice&) = delete;
    FakeDevice& operator=(const FakeDevice&) = delete;

    // Delivers a packet now, from the calling thread.
    bool Deliver(const Bytes& packet) {
        return fakes_.DeliverToLive(kDevicePeer, packet.data(), static_cast<int32_t>(packet.size()));
    }

    // Every packet sent so far, parsed.
    std::vector<SentPacket> Sent() {
        std::scoped_lock lock(fakes_.log->mutex);
        std::vector<SentPacket> out;
        for (const Bytes& packet : fakes_.log->sent) {
            out.push_back(ParseSent(packet));
        }
        return out;
    }

    std::vector<SentPacket> Requests() {
        std::vector<SentPacket> out;
        for (SentPacket& packet : Sent()) {
            if (packet.IsRequest()) {
                out.push_back(std::move(packet));
            }
        }
        return out;
    }

private:
    void Run() {
        for (;;) {
            Bytes block;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !inbox_.empty(); });
                if (stop_) {
                    return;
                }
                block = std::move(inbox_.front());
                inbox_.pop_front();
            }
            if (!script_) {
                continue;  // a silent device
            }
            for (const Bytes& answer : script_(ParseSent(block))) {
                Deliver(answer);
            }
        }
    }

    FakeServiceScope& fakes_;
    Script script_;
    std::mutex mutex_;  // guards inbox_ and stop_
    std::condition_variable wake_;
    std::deque<Bytes> inbox_;
    bool stop_ = false;
    std::thread thread_;
};

// A script that answers the identity request as the emulated device does and passes
// every other packet to next (silence when next is empty).
inline FakeDevice::Script WithIdentity(FakeDevice::Script next = {}) {
    return [next](const SentPacket& packet) -> std::vector<Bytes> {
        if (packet.IsRequest() && packet.Command() == 1) {
            return {ResponseTo(packet, 1, std::string(kEmulatedIdentity))};
        }
        return next ? next(packet) : std::vector<Bytes>{};
    };
}

}  // namespace ternlink::test
