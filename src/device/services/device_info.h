// Device information and state: the device's identity record, asked of the device and
// kept until the device stops, the four state texts, a channel's remain value and the
// channel command. Everything is asked through the request channel; only the identity
// is kept.
//
// Threads: every method runs on an application thread and blocks while it asks the
// device (QueryDeviceInf also on the thread that starts a CAN or LIN channel); Reset
// runs on the thread that stops the device. Locks: deviceInfMutex_ only while the kept
// record is read or written, never while a request runs, so two callers may both ask
// and the last answer parsed wins. A LIN start calls QueryDeviceInf while it holds the
// device's start/stop lock; nothing here takes that lock.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "ternlink.h"

namespace ternlink {

class DeviceLink;
struct DeviceModel;

// A version word from a text such as "V1.02.03": only digits and dots count, split as
// major.minor.patch (missing parts are 0), packed as 0x8000 | (major & 7) << 12 |
// (minor & 0xF) << 8 | (patch & 0xFF). Null reads as the empty text.
uint16_t ParseVersion(const char* text);

class DeviceInfo {
public:
    // link must outlive the service. model: the device's row of the model table, whose
    // channel count and name the record holds until a query fills it; null for a type
    // the table lacks, whose record starts without them. A stop puts the model's name,
    // or defaultName without a model, back into the record.
    DeviceInfo(DeviceLink& link, const DeviceModel* model, const std::string& defaultName);

    // Copies the identity into info, asking the device first unless the kept record is
    // valid; true whenever info is not null, even when the device did not answer.
    bool GetDeviceInf(tagYCAN_DEVICE_INF* info);
    // Asks the device for its identity and keeps it; false when that failed.
    bool QueryDeviceInf();
    // The device stopped: the identity is asked again, the record holds the model's
    // data only.
    void Reset();

    // State text of kind 1 to 4 into the caller's buffer: length is the text's length
    // with its zero, at most bufferSize bytes of it are copied.
    bool GetStateText(uint8_t kind, tagYCANTextBuffer& record);
    bool GetChannelRemain(uint32_t channel, uint32_t& remain);
    // Sends the channel command; a channel the device does not have is no error and
    // sends nothing.
    bool SetChannelCommand(uint32_t channel);

private:
    bool RequestDeviceInfText(std::string& text);
    bool ParseDeviceInf(const std::string& text, tagYCAN_DEVICE_INF& record) const;
    bool RequestStateText(uint8_t kind, std::string& text);
    bool SendChannelCommand(uint32_t channel);

    DeviceLink& link_;
    const std::string modelName_;

    platform::Mutex deviceInfMutex_;
    tagYCAN_DEVICE_INF deviceInf_ TL_GUARDED_BY(deviceInfMutex_){};
    bool deviceInfValid_ TL_GUARDED_BY(deviceInfMutex_) = false;
};

}  // namespace ternlink
