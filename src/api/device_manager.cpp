#include "api/device_manager.h"

#include <new>

#include "device/device_models.h"
#include "log/log.h"
#include "log/log_sink.h"
#include "platform/module.h"
#include "platform/timer.h"

namespace ternlink {

DeviceManager::TimerResolutionGuard::TimerResolutionGuard() { platform::BeginTimerResolution1ms(); }
DeviceManager::TimerResolutionGuard::~TimerResolutionGuard() { platform::EndTimerResolution1ms(); }

namespace {
DeviceManager* registryInstance = nullptr;
void DestroyRegistry() {
    delete registryInstance;
    registryInstance = nullptr;
}
}  // namespace

DeviceManager& DeviceManager::Instance() {
    // Destroyed by the platform's unload hook rather than as a static object: on
    // Windows the runtime destroys static objects under the loader lock, where the
    // device threads could not be joined, and also at process exit, when those
    // threads are already gone. Devices log while they are destroyed, so the log sink
    // is created first, which makes its own unload handler (closing the file) run
    // after this one.
    static DeviceManager& registry = []() -> DeviceManager& {
        log::LogSink::Instance();
        registryInstance = new DeviceManager;
        platform::AtLibraryUnload(&DestroyRegistry);
        return *registryInstance;
    }();
    return registry;
}

DeviceManager::DeviceManager() = default;

DeviceManager::~DeviceManager() {
    platform::MutexLock lock(mutex_);
    // Calls still in flight on other threads hold their devices; closing wakes them.
    for (auto& [key, device] : devices_) {
        device->Close();
    }
    devices_.clear();
}

std::shared_ptr<Device> DeviceManager::Open(uint32_t type, uint32_t index, uint32_t localPort) {
    if (index > kMaxDeviceIndex) {
        TL_DEBUG("%s DeviceManager::Open<%d> : device index %u is above %u, the largest a handle holds\n", index,
                 kMaxDeviceIndex);
        return nullptr;
    }
    platform::MutexLock lock(mutex_);
    const uint32_t key = DeviceKey(type, index);
    auto it = devices_.find(key);
    if (it != devices_.end()) {
        return it->second;
    }
    std::shared_ptr<Device> device;
    try {
        device = std::make_shared<Device>(type, index, static_cast<uint16_t>(localPort), environment_);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    devices_.emplace(key, device);
    if (FindDeviceModel(type) == nullptr) {
        TL_DEBUG(
            "%s DeviceManager::Open<%d> : type %u is not a known model (see YCAN_MODEL_* in ternlink.h); "
            "opened as a TCP device with %u CAN and %u LIN channels\n",
            type, device->CanChannelCount(), device->LinChannelCount());
    }
    return device;
}

void DeviceManager::SetEnvironmentForTesting(DeviceEnvironment environment) {
    platform::MutexLock lock(mutex_);
    environment_ = std::move(environment);
}

bool DeviceManager::Close(uint32_t type, uint32_t index) {
    platform::MutexLock lock(mutex_);
    auto it = devices_.find(DeviceKey(type, index));
    if (it == devices_.end()) {
        return false;
    }
    // Stops the device and wakes every call waiting on it; the device is destroyed
    // here, under the lock, or by the last of those calls as it returns.
    it->second->Close();
    devices_.erase(it);
    return true;
}

std::shared_ptr<Device> DeviceManager::Find(uint32_t type, uint32_t index) {
    platform::MutexLock lock(mutex_);
    auto it = devices_.find(DeviceKey(type, index));
    return it == devices_.end() ? nullptr : it->second;
}

}  // namespace ternlink
