// The same steps from C++11.
#include <cstdio>

#include "ternlink.h"

// Opens a device by type and index, derives a channel handle, writes a work mode and reads it
// back, closes, and reports the outcome as the exit code.
int main() {
    const uint32_t type = YCAN_MODEL_TERNBOX_B4_TCP;
    YCANDeviceHandle dev = YCAN_OpenDevice(type, 3, 0);
    YCANChannelHandle chn = YCAN_InitCAN(dev, 1, nullptr);
    uint32_t mode = YCAN_WORK_MODE_SERVER;
    uint32_t readBack = 0;
    // The channel sits in the low byte, so clear that byte and put in 1.
    const bool ok = chn == ((dev & ~static_cast<YCANChannelHandle>(0xFF)) | 1) &&
                    YCAN_SetReference(type, 3, 0, YCAN_REF_WORK_MODE, &mode) == 1 &&
                    YCAN_GetReference(type, 3, 0, YCAN_REF_WORK_MODE, &readBack) == 1 && readBack == mode &&
                    YCAN_CloseDevice(dev) == 1;
    std::printf("TERNLINK %s from C++: %s\n", TERNLINK_VERSION_STRING, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
