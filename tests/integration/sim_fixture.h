// A device opened through the exported functions and connected to the simulator,
// over any of the three transports.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "api/device_manager.h"
#include "device_sim.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "ternlink.h"

namespace ternlink::test {

enum class Link { kTcpClient, kTcpServer, kUdp };

inline const char* LinkName(Link link) {
    switch (link) {
        case Link::kTcpClient:
            return "TcpClient";
        case Link::kTcpServer:
            return "TcpServer";
        case Link::kUdp:
            return "Udp";
    }
    return "?";
}

class SimDevice {
public:
    // Opens the device of a TCP model type (or over UDP, the model's UDP twin, whose
    // number is one higher) set up to reach a simulator over link; not started.
    SimDevice(Link link, uint32_t tcpType, uint32_t index = 0)
        : link_(link), type_(link == Link::kUdp ? tcpType + 1 : tcpType), index_(index) {
        const uint32_t type = type_;
        sim::SimConfig config;
        const uint16_t libraryPort = FreePort(link == Link::kUdp ? SOCK_DGRAM : SOCK_STREAM);
        switch (link) {
            case Link::kTcpClient:
                config.mode = sim::SimMode::kTcpListen;
                break;
            case Link::kTcpServer:
                config.mode = sim::SimMode::kTcpConnect;
                config.remote = {"127.0.0.1", libraryPort};
                break;
            case Link::kUdp:
                config.mode = sim::SimMode::kUdp;
                config.remote = {"127.0.0.1", libraryPort};
                break;
        }
        sim = std::make_unique<sim::DeviceSim>(config);
        std::string error;
        EXPECT_TRUE(sim->Start(&error)) << error;

        dev = YCAN_OpenDevice(type, index, libraryPort);
        char ip[] = "127.0.0.1";
        uint16_t simPort = sim->LocalEndpoint().port;
        uint32_t mode = link == Link::kTcpServer ? 1 : 0;
        EXPECT_EQ(YCAN_SetReference(type, index, 0, YCAN_REF_DEST_IP, ip), 1u);
        EXPECT_EQ(YCAN_SetReference(type, index, 0, YCAN_REF_DEST_PORT, &simPort), 1u);
        EXPECT_EQ(YCAN_SetReference(type, index, 0, YCAN_REF_WORK_MODE, &mode), 1u);
    }

    ~SimDevice() {
        YCAN_CloseDevice(dev);
        sim->Stop();
    }

    // Starts channel ch and waits until the simulator has a link to the library.
    bool Start(uint32_t ch = 0) {
        if (YCAN_StartCAN(Channel(ch)) != 1) {
            return false;
        }
        if (link_ == Link::kUdp) {
            // A datagram from the library tells nothing here: the simulator sends to
            // the library's source port, which it knows.
            return true;
        }
        if (!sim->WaitForConnectionCount(1, std::chrono::seconds(5))) {
            return false;
        }
        if (link_ == Link::kTcpServer) {
            // The simulator's connect completes before the library's accept thread has
            // taken the client into its list; sends fail until it has.
            return static_cast<bool>(WaitUntil(
                [this] {
                    uint32_t clients = 0;
                    return YCAN_GetReference(type_, index_, 0, YCAN_REF_CLIENT_COUNT, &clients) == 1 && clients > 0;
                },
                kWaitLimit, "the library to list the simulator as its client"));
        }
        return true;
    }

    YCANChannelHandle Channel(uint32_t ch) const { return (dev & 0xFFFFFF00u) | ch; }
    uint32_t Type() const { return type_; }
    uint32_t Index() const { return index_; }
    std::shared_ptr<Device> Object() const { return DeviceManager::Instance().Find(type_, index_); }

    // Runs a traffic plan to its end.
    bool Stream(const sim::TrafficPlan& plan) {
        std::string error;
        if (!sim->StartTraffic(plan, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return sim->WaitTrafficDone(std::chrono::seconds(30));
    }

    std::unique_ptr<sim::DeviceSim> sim;
    YCANDeviceHandle dev = 0;

private:
    Link link_;
    uint32_t type_;
    uint32_t index_;
};

// The sequence number the simulator writes into data bytes 0-3 of its frames.
inline uint32_t Sequence(const uint8_t* data) {
    return (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
}

}  // namespace ternlink::test
