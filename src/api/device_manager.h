// The process-wide registry of open devices, keyed by (type, index).
//
// The map holds one shared reference per open device and every call in flight holds
// another, so a close never destroys a device under a running call: the device goes
// with the last reference, on whichever thread drops it. While the registry exists it
// holds the system timer resolution at 1 ms.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "device/device.h"
#include "platform/mutex.h"

namespace ternlink {

class DeviceManager {
public:
    // Handles carry 8 bits of the device index, so larger indexes are refused.
    static constexpr uint32_t kMaxDeviceIndex = 255;

    // The registry, created once on first use and destroyed when the library unloads.
    static DeviceManager& Instance();

    // The device under (type, index), created with localPort if there was none; empty
    // when the index does not fit a handle or the device could not be built.
    std::shared_ptr<Device> Open(uint32_t type, uint32_t index, uint32_t localPort) TL_EXCLUDES(mutex_);
    // True when a device was registered under the key and has been removed.
    bool Close(uint32_t type, uint32_t index) TL_EXCLUDES(mutex_);
    std::shared_ptr<Device> Find(uint32_t type, uint32_t index) TL_EXCLUDES(mutex_);

    // What every device opened from now on is given: the production environment
    // unless a test set another.
    void SetEnvironmentForTesting(DeviceEnvironment environment);

    // Key: type in bits 0-15, index in bits 16-31.
    static uint32_t DeviceKey(uint32_t type, uint32_t index) { return (type & 0xFFFF) | ((index & 0xFFFF) << 16); }

    DeviceManager();
    ~DeviceManager();
    DeviceManager(const DeviceManager&) = delete;
    DeviceManager& operator=(const DeviceManager&) = delete;

private:
    struct TimerResolutionGuard {
        TimerResolutionGuard();
        ~TimerResolutionGuard();
    };

    // Held across a device's close and, for the last reference, its destruction:
    // nothing a device does while it stops comes back into the registry.
    platform::Mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Device>> devices_ TL_GUARDED_BY(mutex_);
    DeviceEnvironment environment_ TL_GUARDED_BY(mutex_);
    // Last member: at destruction the timer period is released first, then the map
    // is emptied (destroying every open device), then the lock goes.
    TimerResolutionGuard timerResolution_;
};

}  // namespace ternlink
