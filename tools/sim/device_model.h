// What the simulated device knows and how it answers requests: its identity, state
// texts, per-channel numbers, the periodic-send table the library filled, the LIN
// publish table and the UDS requests under way. Pure logic on decoded messages; the
// owner (DeviceSim) guards it with one lock and does all sending and timing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "sim_codec.h"

namespace ternlink::sim {

// Request commands the device understands.
inline constexpr uint8_t kCmdIdentity = 1;
inline constexpr uint8_t kCmdStateText = 2;
inline constexpr uint8_t kCmdAutoSendPage = 3;
inline constexpr uint8_t kCmdChannelRemain = 4;
inline constexpr uint8_t kCmdChannelCommand = 5;
inline constexpr uint8_t kCmdConfig = 6;
inline constexpr uint8_t kCmdLinChannelInfo = 8;
inline constexpr uint8_t kCmdConfigAlt = 12;
inline constexpr uint8_t kCmdUdsRequest = 15;
inline constexpr uint8_t kCmdUdsStatus = 16;
inline constexpr uint8_t kCmdUdsControl = 17;

inline constexpr int kAutoSendSlots = 32;
// itemFlags bit of an entry whose frame time stamp holds its interval in tenths.
inline constexpr uint16_t kAutoSendTenths = 0x0002;

// UDS request states as the status and control answers report them.
inline constexpr uint32_t kUdsDone = 0;
inline constexpr uint32_t kUdsRunning = 1;
inline constexpr uint32_t kUdsUnknown = 2;
// A control with this type aborts a running request; its answer is never sent.
inline constexpr uint32_t kUdsCtrlAbort = 1;

struct DeviceIdentity {
    std::string model = "Simulated Device";
    std::string firmware = "V1.00.00";
    std::string hardware = "V1.00.00";
    std::string sn = "SIM0000001";
};

// How the device answers a UDS request.
struct UdsReply {
    uint32_t delayMs = 0;  // time the device spends on the exchange with the ECU
    uint8_t status = 0;
    uint8_t respType = 1;  // 1 positive, other values negative
    uint8_t negCode = 0x7F;
    uint8_t negErr = 0x31;
    // Raw response data; when unset, a positive answer echoes the request data with
    // the service id raised by 0x40 (10 03 is answered 50 03).
    std::optional<Bytes> data;
};

struct ChannelNumbers {
    uint32_t size = 1024;
    uint32_t remain = 1024;
};

// One answer as the device would give it, before a test's override is applied.
struct ModelAnswer {
    uint8_t result = 1;
    Bytes body;
};

// A UDS request the device has taken on.
struct UdsJob {
    uint32_t reqId = 0;
    uint64_t generation = 0;  // tells a request from a later one with the same ReqID
    uint32_t delayMs = 0;
    Bytes answerBody;  // JSON text, a zero byte, the raw response data
};

class DeviceModel {
public:
    DeviceModel();

    // Settings a test or the command line may change at any time (under the owner's lock).
    DeviceIdentity identity;
    std::array<std::string, 4> stateTexts;          // kinds 1 to 4
    std::map<uint8_t, ChannelNumbers> canChannels;  // missing channels read as defaults
    std::map<uint8_t, ChannelNumbers> linChannels;
    UdsReply uds;
    // true: the periodic-send read-back lists only the slots in use, numbered from 0;
    // false: every one of the 32 slots is listed under its own number.
    bool compactAutoSendListing = false;
    AuthBlock authKey{};
    // Replaces the XOR with authKey when set.
    std::function<AuthBlock(uint8_t tag, const AuthBlock& request)> authTransform;

    // The answer to every request command except kCmdUdsRequest.
    ModelAnswer Answer(const RequestMessage& request);

    // Takes on a UDS request; false when its body is not a JSON text with "ReqID".
    bool StartUds(const RequestMessage& request, UdsJob* job);
    // Marks the job as answered; false when it was aborted or replaced meanwhile.
    bool FinishUds(const UdsJob& job);
    uint32_t UdsStatus(uint32_t reqId) const;

    AuthBlock AuthAnswer(uint8_t tag, const AuthBlock& request) const;

    // Periodic-send entries received; each lands in the slot of its index on the
    // channel of its frame.
    void StoreAutoSend(const std::vector<AutoSendItem>& items);
    std::vector<AutoSendItem> AutoSendTable(uint8_t channel) const;  // slots in use, by index

    // LIN publish entries are kept per channel and PID; a header request for a PID
    // with an entry is answered with that entry's data.
    void StoreLinPublish(const LinItem& item);
    std::optional<LinItem> AnswerLinHeader(const LinItem& header) const;

    // The last configuration text received with command 6 or 12.
    const std::string& lastConfig() const { return lastConfig_; }

private:
    Bytes AutoSendPage(uint8_t channel, int offset, int num) const;
    Bytes IdentityText() const;

    using Slots = std::array<std::optional<AutoSendItem>, kAutoSendSlots>;
    std::map<uint8_t, Slots> autoSend_;
    std::map<uint16_t, LinItem> linPublish_;  // key: channel << 8 | pid
    struct UdsState {
        uint64_t generation = 0;
        bool running = false;
    };
    std::map<uint32_t, UdsState> udsJobs_;
    uint64_t udsGeneration_ = 0;
    std::string lastConfig_;
};

// An entry's interval in milliseconds, read as the read-back reports it: the frame's
// time stamp, in tenths when itemFlags bit 1 is set. 0: the entry is never played.
uint32_t AutoSendIntervalMs(const AutoSendItem& item);

// The body with its JSON text cut short (the raw tail after the zero byte is kept), so
// that it no longer parses.
Bytes MalformJsonBody(const Bytes& body);

}  // namespace ternlink::sim
