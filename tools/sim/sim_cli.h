// The command line of ternlink-sim: options into settings, and the usage text, which
// is generated from the same option table so every option is documented.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device_model.h"
#include "device_sim.h"
#include "relay.h"
#include "traffic.h"

namespace ternlink::sim {

struct CliOptions {
    SimConfig config;
    bool modeChosen = false;
    std::optional<Endpoint> peer;  // UDP unicast destination
    std::optional<TrafficPlan> traffic;
    std::optional<RelayPlan> relay;
    std::string portFile;
    uint32_t durationMs = 0;  // 0: until interrupted
    bool verbose = false;
    bool help = false;
    bool version = false;

    // Faults: the damage to sent packets, and the timed ones the program runs itself.
    FaultPlan faults;
    uint32_t dropAfterMs = 0;   // TCP: close each connection this long after it came up; 0: never
    uint32_t stallEveryMs = 0;  // every this long, neither read nor send for stallMs; 0: never
    uint32_t stallMs = 0;

    // What the device reports; unset fields keep the device's defaults.
    std::optional<std::string> model, firmware, hardware, sn;
    std::map<int, std::string> stateTexts;  // kind 1 to 4
    std::optional<uint32_t> remain;
    std::optional<uint32_t> udsDelayMs;
    std::optional<AuthBlock> authKey;
    bool compactAutoSend = false;
};

// False with *error for an unknown option, a missing or malformed value, or settings
// that do not fit together. "--name value" and "--name=value" are both accepted.
bool ParseCommandLine(const std::vector<std::string>& args, CliOptions* options, std::string* error);

// Copies the device settings of the options into the model.
void ApplyModelOptions(const CliOptions& options, DeviceModel& model);

std::string UsageText();
// "ternlink-sim 1.0.0"
std::string VersionText();

}  // namespace ternlink::sim
