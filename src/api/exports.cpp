// The exported functions. Each one decodes its handle, takes a shared reference to
// the device from the registry, calls exactly one device operation and drops the
// reference; a close on another thread meanwhile destroys the device only after the
// operation has returned. No export keeps state or writes the log; calls refused for
// the caller's mistake (a handle of no open device, a channel the model lacks) say so
// in the debugger output only.
#include <source_location>
#include <string>

#include "api/device_manager.h"
#include "log/log.h"
#include "platform/export.h"
#include "ternlink.h"

using ternlink::Device;
using ternlink::DeviceManager;

namespace {

// The three fields packed into a handle. No pointer is stored in one, so a handle stays a plain
// number that must be looked up in the registry on every call.
struct HandleParts {
    uint32_t type;
    uint32_t index;
    uint32_t channel;
};

// Type sits in bits 16-31, index in bits 8-15 and channel in bits 0-7: 0x00290103 splits into type
// 0x29 (41), index 1, channel 3. On a 64-bit build the upper half of the handle is dropped first,
// so only the low 32 bits count.
HandleParts Split(uintptr_t handle) {
    const auto low = static_cast<uint32_t>(handle);
    return {low >> 16, (low >> 8) & 0xFF, low & 0xFF};
}

// The export's bare name from its signature ("uint32_t YCAN_StartCAN(uintptr_t)").
std::string ExportName(const std::source_location& where) {
    std::string name = where.function_name();
    // Cutting at the first parenthesis removes the parameter list, and the last space then
    // separates the name from the return type and anything else before it. With no space left,
    // find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole string.
    name = name.substr(0, name.find('('));
    return name.substr(name.find_last_of(' ') + 1);
}

// A line for the debugger output only, in the log's line form, under the export's name.
void Refused(const std::source_location& where, const std::string& why) {
    char stamp[ternlink::log::kTimestampSize];
    ternlink::log::FormatTimestamp(stamp, sizeof stamp);
    char line[ternlink::log::kLineSize];
    // The reason goes in as an argument, not as the format, so a percent sign inside it would be
    // printed literally. The temporary string behind c_str() lives until this call ends.
    ternlink::log::FormatLogText(line, sizeof line, "%s %s<%u> : %s\n", stamp, ExportName(where).c_str(),
                                 static_cast<unsigned>(where.line()), why.c_str());
    ternlink::log::EmitDebugLine(line);
}

std::string NoDevice(uint32_t type, uint32_t index) {
    return "no open device of type " + std::to_string(type) + " index " + std::to_string(index) +
           " (YCAN_OpenDevice first; a closed handle addresses nothing)";
}

// Which channel count the handle's channel byte is checked against when a call fails.
enum class ChannelKind { kNone, kCan, kLin };

// Callers reach this with kCan or kLin only, since any other kind would be worded as CAN. A failed
// call on CAN channel 5 of a two-channel model gives "CAN channel 5 is beyond the model's 2 CAN
// channels".
std::string BeyondChannels(ChannelKind kind, uint32_t channel, const Device& d) {
    const bool lin = kind == ChannelKind::kLin;
    const uint32_t count = lin ? d.LinChannelCount() : d.CanChannelCount();
    return std::string(lin ? "LIN" : "CAN") + " channel " + std::to_string(channel) + " is beyond the model's " +
           std::to_string(count) + (lin ? " LIN" : " CAN") + " channels";
}

// False for kNone, so operations that address the whole device are not judged by their channel
// byte.
bool IsBeyond(ChannelKind kind, uint32_t channel, const Device& d) {
    return (kind == ChannelKind::kCan && !d.IsCanChannel(channel)) ||
           (kind == ChannelKind::kLin && !d.IsLinChannel(channel));
}

// Runs op(device, channel) for the device behind handle; 0 for handle 0 (without
// touching the registry) and for a device that is not open. A 0 result on a channel
// the model lacks is explained in the debugger output.
template <typename Op>
auto WithDevice(uintptr_t handle, Op&& op, ChannelKind kind = ChannelKind::kNone,
                const std::source_location where = std::source_location::current())
    -> decltype(op(std::declval<Device&>(), 0u)) {
    // Tests the same 32 bits that Split reads, so a value with only upper bits set also counts as
    // handle 0.
    if (static_cast<uint32_t>(handle) == 0) {
        Refused(where, "handle 0 addresses no device (did YCAN_OpenDevice or YCAN_InitCAN fail?)");
        return 0;
    }
    const HandleParts parts = Split(handle);
    // The registry lock is held only during the lookup, so an operation that waits does not hold
    // up opens, closes or other calls. The local reference keeps the object alive until return,
    // even if another thread closes the device in between; the operation then runs on a device
    // that has already been stopped.
    std::shared_ptr<Device> device = DeviceManager::Instance().Find(parts.type, parts.index);
    if (!device) {
        Refused(where, NoDevice(parts.type, parts.index));
        return 0;
    }
    // The operation runs to its end before this function returns, which is why the exports can
    // hand in lambdas that capture their parameters by reference.
    auto result = op(*device, parts.channel);
    // The channel is checked only after a zero result and never changes that result. Zero is also
    // an ordinary answer, such as no frames received, and on a channel the model has it passes
    // without a debug line.
    if (result == 0 && IsBeyond(kind, parts.channel, *device)) {
        Refused(where, BeyondChannels(kind, parts.channel, *device));
    }
    return result;
}

uint32_t AsResult(bool ok) { return ok ? 1 : 0; }

}  // namespace

// Opening a pair that is already open returns the same handle and leaves the existing device, with
// its first localPort, in place. Opens are not counted, so a single close removes the device for
// every holder of that handle.
TERNLINK_EXPORT YCANDeviceHandle YCAN_OpenDevice(uint32_t deviceType, uint32_t deviceIndex, uint32_t localPort) {
    if (!DeviceManager::Instance().Open(deviceType, deviceIndex, localPort)) {
        return 0;
    }
    // The channel byte starts at 0: type 41, index 1 gives 0x00290100. The shift drops type bits
    // above 15, just as DeviceKey does, so the handle leads back to the same registry key. Open
    // has already refused indexes above 255, so the index mask loses nothing.
    return static_cast<uint32_t>((deviceType << 16) | ((deviceIndex & 0xFF) << 8));
}

// The channel byte is ignored, so passing a channel handle closes the whole device. The answer is
// 0 when nothing is registered under the key, as on a second close.
TERNLINK_EXPORT uint32_t YCAN_CloseDevice(YCANDeviceHandle dev) {
    if (static_cast<uint32_t>(dev) == 0) {
        return 0;
    }
    const HandleParts parts = Split(dev);
    return AsResult(DeviceManager::Instance().Close(parts.type, parts.index));
}

TERNLINK_EXPORT uint32_t YCAN_GetDeviceInf(YCANDeviceHandle dev, tagYCAN_DEVICE_INF* info) {
    return WithDevice(dev, [&](Device& d, uint32_t) { return AsResult(d.GetDeviceInf(info)); });
}

// Only computes a handle: the device is asked for its channel range, but nothing on it is set up
// and the config is not read.
TERNLINK_EXPORT YCANChannelHandle YCAN_InitCAN(YCANDeviceHandle dev, uint32_t channel, const void* /*config*/) {
    return WithDevice(dev, [&](Device& d, uint32_t) -> YCANChannelHandle {
        if (!d.IsCanChannel(channel)) {
            // The handle is made all the same; the calls that use it will fail.
            Refused(std::source_location::current(), BeyondChannels(ChannelKind::kCan, channel, d));
        }
        // Replaces the low byte and keeps type and index: device handle 0x00290100 with channel 2
        // gives 0x00290102.
        return (static_cast<uint32_t>(dev) & 0xFFFFFF00u) | (channel & 0xFFu);
    });
}

TERNLINK_EXPORT uint32_t YCAN_StartCAN(YCANChannelHandle chn) {
    return WithDevice(
        chn, [](Device& d, uint32_t ch) { return AsResult(d.StartCAN(ch)); }, ChannelKind::kCan);
}

TERNLINK_EXPORT uint32_t YCAN_ResetCAN(YCANChannelHandle chn) {
    return WithDevice(
        chn, [](Device& d, uint32_t ch) { return AsResult(d.ResetCAN(ch)); }, ChannelKind::kCan);
}

// Answers 1 whenever the device is open, whatever the channel, because ClearBuffer reports no
// result here.
TERNLINK_EXPORT uint32_t YCAN_ClearBuffer(YCANChannelHandle chn) {
    return WithDevice(chn, [](Device& d, uint32_t ch) -> uint32_t {
        d.ClearBuffer(ch);
        return 1;
    });
}

TERNLINK_EXPORT uint32_t YCAN_ReadChannelErrInfo(YCANChannelHandle chn, tagYCAN_CHANNEL_ERR_INFO* info) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return AsResult(d.ReadChannelErrInfo(ch, info)); }, ChannelKind::kCan);
}

TERNLINK_EXPORT uint32_t YCAN_ReadChannelStatus(YCANChannelHandle chn, tagYCAN_CHANNEL_STATUS* status) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return AsResult(d.ReadChannelStatus(ch, status)); }, ChannelKind::kCan);
}

TERNLINK_EXPORT uint32_t YCAN_Transmit(YCANChannelHandle chn, const tagYCANTxFrame* frames, uint32_t count) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.Transmit(ch, frames, count); }, ChannelKind::kCan);
}

// A negative waitTime wraps in the cast, so the device sees -1 as 4294967295. The same holds for
// the other receive calls.
TERNLINK_EXPORT uint32_t YCAN_Receive(YCANChannelHandle chn, tagYCANRxFrame* frames, uint32_t count, int32_t waitTime) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.Receive(ch, frames, count, static_cast<uint32_t>(waitTime)); },
        ChannelKind::kCan);
}

TERNLINK_EXPORT uint32_t YCAN_TransmitFD(YCANChannelHandle chn, const tagYCANTxFrameFD* frames, uint32_t count) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.TransmitFD(ch, frames, count); }, ChannelKind::kCan);
}

TERNLINK_EXPORT uint32_t YCAN_ReceiveFD(YCANChannelHandle chn, tagYCANRxFrameFD* frames, uint32_t count,
                                        int32_t waitTime) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.ReceiveFD(ch, frames, count, static_cast<uint32_t>(waitTime)); },
        ChannelKind::kCan);
}

// Four export names for one body that reads nothing and answers 0.
namespace {
uint32_t Stub() { return 0; }
}  // namespace
TERNLINK_EXPORT uint32_t GetIProperty(void*) { return Stub(); }
TERNLINK_EXPORT uint32_t ReleaseIProperty(void*) { return Stub(); }
TERNLINK_EXPORT uint32_t YCAN_SetLINSlaveMsg(void*) { return Stub(); }
TERNLINK_EXPORT uint32_t YCAN_ClearLINSlaveMsg(void*) { return Stub(); }

TERNLINK_EXPORT uint32_t YCAN_GetReceiveNum(YCANChannelHandle chn, uint8_t type) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.GetReceiveNum(ch, type); }, ChannelKind::kCan);
}

// Addressed by type and index instead of a handle, so it does its own lookup, and the channel
// reaches the device at its full 32 bits instead of one byte. A refusal by the device itself
// returns 0 without a debug line.
TERNLINK_EXPORT uint32_t YCAN_GetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                           uint32_t refCode, void* data) {
    std::shared_ptr<Device> device = DeviceManager::Instance().Find(deviceType, deviceIndex);
    if (!device) {
        Refused(std::source_location::current(), NoDevice(deviceType, deviceIndex));
        return 0;
    }
    return AsResult(device->GetReference(channel, refCode, data));
}

TERNLINK_EXPORT uint32_t YCAN_SetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel,
                                           uint32_t refCode, void* data) {
    std::shared_ptr<Device> device = DeviceManager::Instance().Find(deviceType, deviceIndex);
    if (!device) {
        Refused(std::source_location::current(), NoDevice(deviceType, deviceIndex));
        return 0;
    }
    return AsResult(device->SetReference(channel, refCode, data));
}

TERNLINK_EXPORT YCANChannelHandle YCAN_InitLIN(YCANDeviceHandle dev, uint32_t linChannel,
                                               const tagYCANLinInit* config) {
    // No channel kind is passed, because WithDevice would check the channel byte of dev, not
    // linChannel. The range is therefore examined inside the lambda.
    return WithDevice(dev, [&](Device& d, uint32_t) -> YCANChannelHandle {
        // Unlike YCAN_InitCAN, this hands the config to the device, and a handle is made only if
        // the device accepts it. Only a channel at or above the fixed maximum is explained; other
        // failures just return 0.
        if (!d.InitLIN(linChannel, config)) {
            if (linChannel >= YCAN_MAX_LIN_CHANNELS) {
                Refused(std::source_location::current(), "LIN channel " + std::to_string(linChannel) +
                                                             " is beyond the " + std::to_string(YCAN_MAX_LIN_CHANNELS) +
                                                             " LIN channels a device can have");
            }
            return 0;
        }
        return (static_cast<uint32_t>(dev) & 0xFFFFFF00u) | (linChannel & 0xFFu);
    });
}

// The device answers with a number here, and any non-zero value is folded to 1.
TERNLINK_EXPORT uint32_t YCAN_StartLIN(YCANChannelHandle chn) {
    return WithDevice(
        chn, [](Device& d, uint32_t ch) { return AsResult(d.StartLIN(ch) != 0); }, ChannelKind::kLin);
}

TERNLINK_EXPORT uint32_t YCAN_ResetLIN(YCANChannelHandle chn) {
    return WithDevice(
        chn, [](Device& d, uint32_t ch) { return AsResult(d.ResetLIN(ch) != 0); }, ChannelKind::kLin);
}

TERNLINK_EXPORT uint32_t YCAN_TransmitLIN(YCANChannelHandle chn, const tagYCANLinMsg* msgs, uint32_t count) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.TransmitLIN(ch, msgs, count); }, ChannelKind::kLin);
}

TERNLINK_EXPORT uint32_t YCAN_GetLINReceiveNum(YCANChannelHandle chn) {
    return WithDevice(
        chn, [](Device& d, uint32_t ch) { return d.GetLINReceiveNum(ch); }, ChannelKind::kLin);
}

TERNLINK_EXPORT uint32_t YCAN_ReceiveLIN(YCANChannelHandle chn, tagYCANLinMsg* msgs, uint32_t count, int32_t waitTime) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.ReceiveLIN(ch, msgs, count, static_cast<uint32_t>(waitTime)); },
        ChannelKind::kLin);
}

// Works on the device as a whole: the handle's channel byte is not passed on, so a channel handle
// of the same device gives the same result.
TERNLINK_EXPORT uint32_t YCAN_TransmitData(YCANDeviceHandle dev, const tagYCANDataObj* objects, uint32_t count) {
    return WithDevice(dev, [&](Device& d, uint32_t) { return d.TransmitData(objects, count); });
}

TERNLINK_EXPORT uint32_t YCAN_ReceiveData(YCANDeviceHandle dev, tagYCANDataObj* objects, uint32_t count,
                                          int32_t waitTime) {
    return WithDevice(
        dev, [&](Device& d, uint32_t) { return d.ReceiveData(objects, count, static_cast<uint32_t>(waitTime)); });
}

// The device's own return value is passed through unchanged, not reduced to 0 or 1. Zero is also
// what the caller gets when the handle leads to no open device, and the response is then left
// untouched.
TERNLINK_EXPORT uint32_t YCAN_UDS_Request(YCANDeviceHandle dev, const tagYCANUdsRequest* request,
                                          tagYCANUdsResponse* response, uint8_t* dataBuffer, uint32_t dataBufferSize) {
    return WithDevice(
        dev, [&](Device& d, uint32_t) { return d.UDS_Request(request, response, dataBuffer, dataBufferSize); });
}

TERNLINK_EXPORT uint32_t YCAN_UDS_Control(YCANDeviceHandle dev, const tagYCANUdsCtrlRequest* request,
                                          tagYCANUdsCtrlResponse* response) {
    return WithDevice(dev, [&](Device& d, uint32_t) { return d.UDS_Control(request, response); });
}

TERNLINK_EXPORT uint32_t YCAN_SetLINSubscribe(YCANChannelHandle chn, const tagYCANLinSubscribe* entries,
                                              uint32_t count) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.SetLINSubscribe(ch, entries, count); }, ChannelKind::kLin);
}

TERNLINK_EXPORT uint32_t YCAN_SetLINPublish(YCANChannelHandle chn, const tagYCANLinPublish* entries, uint32_t count) {
    return WithDevice(
        chn, [&](Device& d, uint32_t ch) { return d.SetLINPublish(ch, entries, count); }, ChannelKind::kLin);
}
