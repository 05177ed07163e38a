// A transport that never touches the network: tests decide whether it starts and
// whether it accepts sends, inject received blocks, and read what was sent.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "device/device_environment.h"
#include "device/service_factory.h"
#include "transport/service.h"

namespace ternlink::test {

class FakeService;

// What the test sees of every service the factory made; outlives the services.
struct FakeServiceLog {
    std::mutex mutex;  // guards every field below
    std::vector<ServiceSettings> created;
    int alive = 0;
    int maxAlive = 0;
    int starts = 0;
    int stops = 0;
    bool failStart = false;
    bool refuseSends = false;
    int acceptSends = -1;  // when >= 0: sends accepted before every later one is refused
    std::vector<std::vector<uint8_t>> sent;
    // Called with every block a service accepted, after it is recorded, on the sending
    // thread and outside the lock. Set and cleared under the lock.
    std::function<void(const std::vector<uint8_t>&)> onSend;

    // Guards live; held while a block is delivered to it.
    std::mutex liveMutex;
    FakeService* live = nullptr;  // the service made last, until it is destroyed
};

class FakeService : public IService {
public:
    explicit FakeService(std::shared_ptr<FakeServiceLog> log) : log_(std::move(log)) {
        {
            std::scoped_lock lock(log_->mutex);
            log_->maxAlive = std::max(log_->maxAlive, ++log_->alive);
        }
        std::scoped_lock live(log_->liveMutex);
        log_->live = this;
    }
    ~FakeService() override {
        Stop();
        {
            std::scoped_lock live(log_->liveMutex);
            if (log_->live == this) {
                log_->live = nullptr;
            }
        }
        std::scoped_lock lock(log_->mutex);
        --log_->alive;
    }

    bool Start() override {
        std::scoped_lock lock(log_->mutex);
        ++log_->starts;
        if (log_->failStart) {
            return false;
        }
        started_ = true;
        return true;
    }
    bool IsStarted() override { return started_; }
    // Like a real service, returns only when no delivery is running any more.
    bool Stop() override {
        std::unique_lock live(log_->liveMutex);
        const bool wasStarted = started_.exchange(false);
        live.unlock();
        if (wasStarted) {
            std::scoped_lock lock(log_->mutex);
            ++log_->stops;
        }
        return true;
    }
    bool SendData(const uint8_t* data, uint32_t length) override {
        std::function<void(const std::vector<uint8_t>&)> onSend;
        std::vector<uint8_t> block(data, data + length);
        {
            std::scoped_lock lock(log_->mutex);
            if (!started_ || log_->refuseSends || log_->acceptSends == 0) {
                return false;
            }
            if (log_->acceptSends > 0) {
                --log_->acceptSends;
            }
            log_->sent.push_back(block);
            onSend = log_->onSend;
        }
        if (onSend) {
            onSend(block);
        }
        return true;
    }

    // Tells the device a sender is gone, as a server does when a client leaves.
    void ClosePeer(const char* sender) {
        if (peerClosed_) {
            peerClosed_(sender);
        }
    }

    // Delivers a block as the receive thread would.
    void Deliver(const char* sender, const uint8_t* data, int32_t length) {
        if (callback_) {
            callback_(sender, data, length);
        }
    }

private:
    std::shared_ptr<FakeServiceLog> log_;
};

// Makes fake services for the devices given its environment, for the fixture's lifetime.
class FakeServiceScope {
public:
    // The service made last; valid while its device keeps it.
    FakeService* Current() {
        std::scoped_lock lock(log->mutex);
        return current_;
    }

    FakeServiceScope() : log(std::make_shared<FakeServiceLog>()) {}

    // What a device under test is given: services made by this scope, and the timings.
    DeviceEnvironment Environment(const DeviceTimings& timings = {}) {
        DeviceEnvironment environment;
        environment.timings = timings;
        auto shared = log;
        environment.makeService = [this, shared](const ServiceSettings& settings) -> std::unique_ptr<IService> {
            {
                std::scoped_lock lock(shared->mutex);
                shared->created.push_back(settings);
            }
            auto service = std::make_unique<FakeService>(shared);
            std::scoped_lock lock(shared->mutex);
            current_ = service.get();
            return service;
        };
        return environment;
    }

    // Delivers a block to the service made last, as its receive thread would; false
    // when that service is stopped or gone. Safe while another thread stops the device.
    bool DeliverToLive(const char* sender, const uint8_t* data, int32_t length) {
        std::scoped_lock lock(log->liveMutex);
        if (log->live == nullptr || !log->live->IsStarted()) {
            return false;
        }
        log->live->Deliver(sender, data, length);
        return true;
    }

    std::shared_ptr<FakeServiceLog> log;

private:
    FakeService* current_ = nullptr;  // guarded by log->mutex
};

}  // namespace ternlink::test
