// A transport that never touches the network: tests decide whether it starts and
// whether it accepts sends, inject received blocks, and read what was sent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "device/service_factory.h"
#include "transport/service.h"

namespace ternlink::testing {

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
};

class FakeService : public IService {
public:
    explicit FakeService(std::shared_ptr<FakeServiceLog> log) : log_(std::move(log)) {
        std::scoped_lock lock(log_->mutex);
        log_->maxAlive = std::max(log_->maxAlive, ++log_->alive);
    }
    ~FakeService() override {
        Stop();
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
    bool Stop() override {
        if (started_.exchange(false)) {
            std::scoped_lock lock(log_->mutex);
            ++log_->stops;
        }
        return true;
    }
    bool SendData(const uint8_t* data, uint32_t length) override {
        std::scoped_lock lock(log_->mutex);
        if (!started_ || log_->refuseSends || log_->acceptSends == 0) {
            return false;
        }
        if (log_->acceptSends > 0) {
            --log_->acceptSends;
        }
        log_->sent.emplace_back(data, data + length);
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

// Installs a factory of fake services for the fixture's lifetime.
class FakeServiceScope {
public:
    // The service made last; valid while its device keeps it.
    FakeService* Current() {
        std::scoped_lock lock(log->mutex);
        return current_;
    }

    FakeServiceScope() : log(std::make_shared<FakeServiceLog>()) {
        auto shared = log;
        SetServiceFactoryForTesting([this, shared](const ServiceSettings& settings) -> std::unique_ptr<IService> {
            {
                std::scoped_lock lock(shared->mutex);
                shared->created.push_back(settings);
            }
            auto service = std::make_unique<FakeService>(shared);
            std::scoped_lock lock(shared->mutex);
            current_ = service.get();
            return service;
        });
    }
    ~FakeServiceScope() { SetServiceFactoryForTesting({}); }

    std::shared_ptr<FakeServiceLog> log;

private:
    FakeService* current_ = nullptr;  // guarded by log->mutex
};

}  // namespace ternlink::testing
