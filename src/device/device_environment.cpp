/*
 * Chooses at every call between a function the environment supplies and the production default, so
 * empty members need no setup.
 */
#include "device/device_environment.h"

#include "platform/clock.h"

namespace ternlink {

std::unique_ptr<IService> DeviceEnvironment::MakeService(const ServiceSettings& settings) const {
    return makeService ? makeService(settings) : CreateService(settings);
}

uint64_t DeviceEnvironment::SystemTicks() const { return systemTicks ? systemTicks() : platform::SystemTimeTicks(); }

}  // namespace ternlink
