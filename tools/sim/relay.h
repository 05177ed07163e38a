// Relay mode: several library clients share one simulated bus. Every client that
// connects to the listening port gets a simulated device of its own (answers, echoes,
// bit-rate configuration); what a client transmits on channel N comes back as a received
// frame on channel N to every connected client, the sender included, and optionally on
// further channels as well; so do the frames each device's periodic-send table plays.
//
// The relay sits between each client and its device: it passes the device's packets to
// the client and the client's packets to the device whole, and adds the relayed frames
// between them. One thread (the caller of RunRelay) serves every socket; the frames the
// devices play wait for it in a queue, at most one poll (20 ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "device_model.h"
#include "device_sim.h"

namespace ternlink::sim {

struct RelayPlan {
    // (from, to): frames transmitted on channel from come back on channel to as well.
    std::vector<std::pair<uint8_t, uint8_t>> copies;
};

// Adds a "FROM:TO" copy (channels 0 to 255) to the plan; false with *error otherwise.
bool ParseRelayCopy(const std::string& text, RelayPlan* plan, std::string* error);

struct RelaySetup {
    SimConfig config;  // mode kTcpListen; local is where clients connect
    RelayPlan plan;
    std::function<void(DeviceModel&)> setupModel;  // applied to each client's device
    // Called once the port is bound; false ends the run with exit code 1.
    std::function<bool(const Endpoint& local)> ready;
    uint32_t durationMs = 0;  // 0: until stop
};

// Runs until stop is set (or the duration ends); the exit code of the program. Traffic
// and the other link modes do not go with relaying: they are refused with code 2.
int RunRelay(const RelaySetup& setup, const std::atomic<bool>& stop);

// The packets that relay the frames of a frame packet the library sent: the same
// frames as received ones (no echo request, no delayed send), stamped deviceTimeUs, on
// their own channel and on each channel the plan copies it to, as many to a packet as
// the device puts in one. None for other packets.
std::vector<Bytes> RelayedFrames(const DecodedPacket& sent, const RelayPlan& plan, uint64_t deviceTimeUs);

}  // namespace ternlink::sim
