// UDS diagnostics run by the device: the request goes out as JSON plus raw data, and
// while no answer has come the device is asked, once per wait period, whether the
// request is still running. Control commands name a running request by its ReqID.
//
// Threads: application threads only; a request blocks its caller for up to
// udsPeriods wait periods of udsPeriodMs (plus a status request per period), a control
// command for one request deadline. Several may run at once: each has its own pending
// request in the request channel. The service keeps no state and takes no lock of its
// own; the request channel's locks are never held while it waits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/device_environment.h"
#include "ternlink.h"

namespace ternlink {

class DeviceLink;

class UdsService {
public:
    // Both must outlive the service.
    UdsService(DeviceLink& link, const DeviceTimings& timings) : link_(link), timings_(timings) {}

    // 0 failure, 1 success, 5 success with a data buffer too small for the answer's data.
    uint32_t UDS_Request(const tagYCANUdsRequest* request, tagYCANUdsResponse* response, uint8_t* dataBuffer,
                         uint32_t dataBufferSize);
    // 1 success, 0 failure.
    uint32_t UDS_Control(const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response);

private:
    bool UDSRequest(uint32_t reqId, const std::string& text, const uint8_t* data, uint32_t length, std::string& outText,
                    std::vector<uint8_t>& outData);
    bool GetUdsStatus(uint32_t reqId, uint32_t& status);
    bool UDSControl(const std::string& text, std::string& out);

    DeviceLink& link_;
    const DeviceTimings& timings_;
};

}  // namespace ternlink
