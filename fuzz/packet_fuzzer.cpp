// libFuzzer entry point of the packet protocol target.
#include <cstddef>
#include <cstdint>

#include "packet_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return ternlink::fuzz::FuzzPacketStream(data, size);
}
