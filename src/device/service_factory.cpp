#include "device/service_factory.h"

#include <mutex>

namespace ternlink {

namespace {
std::mutex g_factoryMutex;  // guards g_factory
ServiceFactory g_factory;
}  // namespace

std::unique_ptr<IService> CreateService(const ServiceSettings& /*settings*/) {
    // The transports are wired in as they land.
    return nullptr;
}

void SetServiceFactoryForTesting(ServiceFactory factory) {
    std::scoped_lock lock(g_factoryMutex);
    g_factory = std::move(factory);
}

std::unique_ptr<IService> MakeService(const ServiceSettings& settings) {
    ServiceFactory factory;
    {
        std::scoped_lock lock(g_factoryMutex);
        factory = g_factory;
    }
    return factory ? factory(settings) : CreateService(settings);
}

}  // namespace ternlink
