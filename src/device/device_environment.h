// What a device takes from outside rather than from globals: the factory that makes its
// transport service, the clock its time-outs and start grace read, and the timings of
// its services. The registry hands every device the production environment; tests
// pass fakes and short timings.
#pragma once

#include <cstdint>
#include <functional>

#include "device/service_factory.h"

namespace ternlink {

struct DeviceTimings {
    uint32_t responseMs = 1500;       // each request and authentication exchange
    uint32_t udsPeriodMs = 1500;      // a UDS request asks for its status once per period
    uint32_t udsPeriods = 200;        // ... for at most this many periods
    uint32_t autoSendFreshMs = 1500;  // an auto-send table read back is reused this long
    uint64_t startGraceMs = 1000;     // items of channels not started are filed this long
    uint64_t idleStreamMs = 5000;     // a silent UDP sender's decoder is retired after this
    uint32_t reconnectPauseMs = 200;  // a TCP client's pause between reconnects
};

struct DeviceEnvironment {
    // Makes the transport service for the settings; CreateService when empty.
    ServiceFactory makeService;
    // System time in 100 ns ticks since 1601 (the start grace); the platform clock when
    // empty.
    std::function<uint64_t()> systemTicks;
    DeviceTimings timings;

    std::unique_ptr<IService> MakeService(const ServiceSettings& settings) const;
    uint64_t SystemTicks() const;
};

}  // namespace ternlink
