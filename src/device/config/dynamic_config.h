// Dynamic configuration: settings of the CAN channels and the device name are stored
// by key, one at a time (reference code 46), then sent together as one JSON object
// (code 47).
//
// Threads: application threads, concurrently. Locks: cfgMutex_ only while the stored
// settings are read, changed or taken for a send; never across the device request, so
// settings stored while a send waits for the device go with the next send.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "ternlink.h"

namespace ternlink {

class DeviceLink;

class DynamicConfig {
public:
    explicit DynamicConfig(DeviceLink& link) : link_(link) {}

    // Stores the setting the property's key names, for each channel it names (code
    // 46). False when the key names nothing or the device could not use the value,
    // and then nothing is stored; true, storing nothing, for a channel beyond the
    // model's CAN channels.
    bool SetDynamicCfg(uint32_t channel, const tagYCANProperty& property);
    // Takes every stored setting and sends them as one object (code 47); true when
    // the device accepted it.
    bool ApplyDynamicCfg(uint32_t channel, int32_t flag);
    // Sends a configuration text: in the alternative form when flag is not 0.
    bool SendDynamicCfg(uint32_t channel, const std::string& text, int32_t flag);

private:
    DeviceLink& link_;
    platform::Mutex cfgMutex_;
    // Property path -> value text.
    std::map<std::string, std::string> cfgProperties_ TL_GUARDED_BY(cfgMutex_);
};

// The pieces between the delimiters, in order: empty pieces between two adjacent
// delimiters are kept, an empty piece after a final delimiter is not; "" gives none.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// For "NominalBaud" and "DataBaud": adds under that name an object with TSEG1, TSEG2,
// SJW and BRP of the bit rate the value names (empty for a rate the table lacks) and
// returns true. Other names: false, nothing added.
bool AddBaudTiming(const std::string& name, const std::string& value, cJSON* parent);

// A value text as a decimal integer: leading blanks, an optional sign, the digits up
// to the first other character; 0 without digits, saturated to the int range.
int ReadDecimal(const std::string& text);

}  // namespace ternlink
