#include "device/config/dynamic_config.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "device/config/decimal.h"
#include "device/device_link.h"
#include "device/requests/json_body.h"
#include "device/requests/request_channel.h"
#include "device/requests/request_commands.h"
#include "log/log.h"

namespace ternlink {

// The log texts of this file name the methods of Device that once did this work
// ("Device::ApplyDynamicCfg", "Device::SetDynamicCfg"): they are part of the log
// format, which readers of the log file match, and stay as they are.

namespace {
constexpr int kCfgChannels = 8;
constexpr size_t kKeySize = 64;

struct KeyRow {
    const char* suffix;
    const char* jsonName;
    bool afterDigit;  // matches only right after the channel digit
};

// clang-format off
constexpr KeyRow kKeyTable[] = {
    {"_ENABLE",           "Enable",          true},
    {"_TYPE",             "Type",            true},
    {"_MODE",             "Mode",            true},
    {"_CLK",              "Clk",             true},
    {"_TXATTEMPTS",       "TxAttempts",      true},
    {"_NOMINALBAUD",      "NominalBaud",     true},
    {"_DATABAUD",         "DataBaud",        true},
    {"_USERES",           "UseRes",          true},
    {"_SNDCFG_INTERVAL",  "SndCfg.Interval", false},
    {"_SNDCFG_BUFSIZE",   "SndCfg.BufSize",  false},
    {"_SNDCFG_BUFMODE",   "SndCfg.BufMode",  false},
    {"_BUSRATIO_ENABLE",  "BusRatio.Enable", false},
    {"_BUSRATIO_PERIOD",  "BusRatio.Period", false},
};

// 40 MHz / (BRP * (1 + TSEG1 + TSEG2)) = bit rate on every row.
struct BitTiming {
    int bitRate;
    int tseg1, tseg2, sjw, brp;
};

// generated from facts/bit_rates.txt by scripts/facts.py: bit rates
constexpr BitTiming kNominalTimings[] = {
    {1000000, 31, 8, 8,  1},
    {800000,  19, 5, 5,  2},
    {500000,  31, 8, 8,  2},
    {250000,  31, 8, 8,  4},
    {125000,  31, 8, 8,  8},
    {100000,  31, 8, 8, 10},
    {50000,   31, 8, 8, 20},
};

constexpr BitTiming kDataTimings[] = {
    {5000000,  5, 2, 2,  1},
    {4000000,  7, 2, 2,  1},
    {2000000, 15, 4, 4,  1},
    {1000000, 15, 4, 4,  2},
    {800000,   7, 2, 2,  5},
    {500000,   7, 2, 2,  8},
    {250000,   7, 2, 2, 16},
    {125000,   7, 2, 2, 32},
    {100000,   7, 2, 2, 40},
};

// What a value outside the tables is told.
constexpr const char* kNotNominal = "is not a nominal bit rate (1000000, 800000, 500000, 250000, 125000, 100000 or 50000)";
constexpr const char* kNotData = "is not a data bit rate (5000000, 4000000, 2000000, 1000000, 800000, 500000, 250000, 125000 or 100000)";
// end of generated bit rates
// clang-format on

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

template <size_t N>
bool HasBitRate(const BitTiming (&rows)[N], int bitRate) {
    return std::any_of(std::begin(rows), std::end(rows), [&](const BitTiming& row) { return row.bitRate == bitRate; });
}

// Why the device could not use the value of a setting, or nullptr when it can: every
// setting but the name is a number, and a bit rate one of its table's rows.
const char* ValueProblem(const std::string& jsonName, const char* value) {
    int64_t number = 0;
    if (!ParseDecimal(value, INT_MIN, INT_MAX, number)) {
        return "is not a decimal number";
    }
    const int bitRate = static_cast<int>(number);
    if (jsonName == "NominalBaud" && !HasBitRate(kNominalTimings, bitRate)) {
        return kNotNominal;
    }
    if (jsonName == "DataBaud" && !HasBitRate(kDataTimings, bitRate)) {
        return kNotData;
    }
    return nullptr;
}
}  // namespace

int ReadDecimal(const std::string& text) { return static_cast<int>(ReadDecimalPrefix(text, INT_MIN, INT_MAX)); }

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (text.empty() || delimiter.empty()) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    size_t start = 0;
    while (start < text.size()) {
        const size_t at = text.find(delimiter, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    return pieces;
}

bool AddBaudTiming(const std::string& name, const std::string& value, cJSON* parent) {
    const BitTiming* first = nullptr;
    const BitTiming* last = nullptr;
    if (name == "NominalBaud") {
        first = std::begin(kNominalTimings);
        last = std::end(kNominalTimings);
    } else if (name == "DataBaud") {
        first = std::begin(kDataTimings);
        last = std::end(kDataTimings);
    } else {
        return false;
    }
    cJSON* timing = cJSON_AddObjectToObject(parent, name.c_str());
    const int bitRate = ReadDecimal(value);
    for (const BitTiming* row = first; timing != nullptr && row != last; ++row) {
        if (row->bitRate == bitRate) {
            cJSON_AddNumberToObject(timing, "TSEG1", row->tseg1);
            cJSON_AddNumberToObject(timing, "TSEG2", row->tseg2);
            cJSON_AddNumberToObject(timing, "SJW", row->sjw);
            cJSON_AddNumberToObject(timing, "BRP", row->brp);
        }
    }
    return true;
}

// Matching is by case-sensitive substring anywhere in the key; a key that names
// several channels stores a setting for each of them. A key that matches nothing, or a
// value the device could not use, is refused and nothing is stored.
bool DynamicConfig::SetDynamicCfg(uint32_t channel, const tagYCANProperty& property) {
    if (!link_.IsCanChannel(channel)) {
        TL_DEBUG("%s Device::SetDynamicCfg<%d> : channel %u is beyond the model's %u CAN channels, nothing stored\n",
                 channel, link_.CanChannelCount());
        return true;
    }
    // The key field is 64 bytes; an unterminated key ends there.
    const std::string key(property.key, strnlen(property.key, kKeySize));
    const char* value = property.value;  // runs to its terminator, past the record's nominal size
    if (Contains(key, "DEVNAME")) {
        platform::MutexLock lock(cfgMutex_);
        cfgProperties_["DevName"] = value;
        return true;
    }
    std::vector<std::string> paths;
    for (int d = 0; d < kCfgChannels; ++d) {
        const std::string digit = std::to_string(d);
        if (!Contains(key, "CAN" + digit)) {
            continue;
        }
        for (const KeyRow& row : kKeyTable) {
            if (Contains(key, row.afterDigit ? digit + row.suffix : std::string(row.suffix))) {
                if (const char* problem = ValueProblem(row.jsonName, value)) {
                    TL_DEBUG("%s Device::SetDynamicCfg<%d> : key %s: value \"%s\" %s, nothing stored\n", key.c_str(),
                             value, problem);
                    return false;
                }
                paths.push_back("CAN.CAN" + digit + "." + row.jsonName);
                break;
            }
        }
    }
    if (paths.empty()) {
        TL_DEBUG(
            "%s Device::SetDynamicCfg<%d> : unknown key %s (keys are CAN0 to CAN7 with a suffix such as "
            "_ENABLE or _NOMINALBAUD, or DEVNAME; case matters), nothing stored\n",
            key.c_str());
        return false;
    }
    platform::MutexLock lock(cfgMutex_);
    for (const std::string& path : paths) {
        cfgProperties_[path] = value;
    }
    return true;
}

bool DynamicConfig::ApplyDynamicCfg(uint32_t channel, int32_t flag) {
    if (!link_.IsCanChannel(channel)) {
        return false;
    }
    std::map<std::string, std::string> properties;
    {
        platform::MutexLock lock(cfgMutex_);
        properties.swap(cfgProperties_);
    }
    JsonPtr root(cJSON_CreateObject());
    // Objects by the path up to and including them: "CAN", "CAN.CAN0", ...
    std::map<std::string, cJSON*> objects;
    for (const auto& [path, value] : properties) {
        const std::vector<std::string> parts = SplitString(path, ".");
        if (parts.empty()) {
            continue;
        }
        if (parts.size() == 1) {
            if (parts[0] == "DevName") {
                cJSON_AddStringToObject(root.get(), "DevName", value.c_str());
            } else {
                cJSON_AddNumberToObject(root.get(), parts[0].c_str(), ReadDecimal(value));
            }
            continue;
        }
        cJSON* parent = root.get();
        std::string prefix;
        for (size_t i = 0; i + 1 < parts.size() && parent != nullptr; ++i) {
            prefix += (i == 0 ? "" : ".") + parts[i];
            cJSON*& object = objects[prefix];
            if (object == nullptr) {
                object = cJSON_AddObjectToObject(parent, parts[i].c_str());
            }
            parent = object;
        }
        if (parent != nullptr && !AddBaudTiming(parts.back(), value, parent)) {
            cJSON_AddNumberToObject(parent, parts.back().c_str(), ReadDecimal(value));
        }
    }
    const std::string text = PrintJson(root.get(), false);
    TL_LOG("%s Device::ApplyDynamicCfg<%d> : reqParam = %s\n", text.c_str());
    root.reset();
    return SendDynamicCfg(channel, text, flag);
}

bool DynamicConfig::SendDynamicCfg(uint32_t channel, const std::string& text, int32_t flag) {
    if (!link_.IsCanChannel(channel)) {
        return false;
    }
    DevResponse response;
    return link_.Requests().RequestAnswered(flag != 0 ? kCommandConfigAlt : kCommandConfig, TextBody(text, false),
                                            response);
}

}  // namespace ternlink
