// libFuzzer entry point of the device receive-path target.
#include <cstddef>
#include <cstdint>

#include "device_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ternlink::fuzz::FuzzDeviceReceive(data, size);
}
