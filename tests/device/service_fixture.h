// The common ground of the device-service tests: a fake transport, the log lines, and
// a device started without the identity request a client start makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "device/device.h"
#include "device/fake_device.h"
#include "support/log_capture.h"

namespace ternlink::test {

class ServiceTest : public ::testing::Test {
protected:
    // Request waits short enough for a fast suite; the UDS polling keeps its 200
    // periods unless a test says otherwise.
    static Device::RequestTimings Quick(uint32_t responseMs = 300) {
        Device::RequestTimings timings;
        timings.responseMs = responseMs;
        timings.udsPeriodMs = responseMs;
        return timings;
    }

    // Starts CAN channel 0 in server work mode, where a start asks the device nothing.
    static void StartQuiet(Device& device) {
        uint32_t server = 1;
        ASSERT_TRUE(device.SetReference(0, YCAN_REF_WORK_MODE, &server));
        ASSERT_TRUE(device.StartCAN(0));
    }

    FakeServiceScope fakes;
    LogCapture logs;
};

}  // namespace ternlink::test
