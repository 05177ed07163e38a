// `ternlink socketcand`: the device's CAN channels for every tool that speaks the
// socketcand text protocol over TCP, with an optional discovery beacon.
#pragma once

#include <cstdint>
#include <string>

#include "session.h"

namespace ternlink::cli {

struct SocketcandOptions {
    DeviceOptions device;
    std::string listen = "127.0.0.1:29536";  // ADDR:PORT clients connect to
    bool beacon = false;                     // send the discovery beacon every 3 s
    std::string beaconAddress;               // where it goes; "" chooses by the listening address
    uint32_t clientBuffer = 262144;          // bytes of frames held for a client that does not read
};

int RunSocketcand(const SocketcandOptions& options);

}  // namespace ternlink::cli
