/* Links the library and drives it without a device: open, a setting written and read
 * back, close. Prints the header's version; exits 0 when every step worked. */
#include <stdio.h>

#include "ternlink.h"

int main(void) {
    const uint32_t type = YCAN_MODEL_TERNLINK_A2_UDP;
    uint16_t port = 8000;
    uint32_t readBack = 0;
    YCANDeviceHandle dev = YCAN_OpenDevice(type, 0, 0);
    int ok = dev == (YCANDeviceHandle)(type << 16) && YCAN_SetReference(type, 0, 0, YCAN_REF_DEST_PORT, &port) == 1 &&
             YCAN_GetReference(type, 0, 0, YCAN_REF_DEST_PORT, &readBack) == 1 && readBack == port &&
             YCAN_CloseDevice(dev) == 1;
    printf("TERNLINK %s (%d.%d.%d): %s\n", TERNLINK_VERSION_STRING, TERNLINK_VERSION_MAJOR, TERNLINK_VERSION_MINOR,
           TERNLINK_VERSION_PATCH, ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
