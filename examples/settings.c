/* Opens a device by model number, sets its connection settings and reads them back. */
#include <stdio.h>

#include "ternlink.h"

int main(void) {
    const uint32_t type = YCAN_MODEL_TERNLINK_A2_TCP, index = 0;
    /* The third argument is the local port. It is not set again below, so the later read of
       YCAN_REF_SRC_PORT shows what was given here. */
    YCANDeviceHandle dev = YCAN_OpenDevice(type, index, 4001);
    if (dev == 0) {
        fprintf(stderr, "open failed\n");
        return 1;
    }
    char ip[] = "127.0.0.1";
    /* Ports are handed over as 16-bit values and the work mode as a 32-bit one; the library gets
       only a pointer, so the variable's type has to fit the key. */
    uint16_t destPort = 8080;
    uint32_t workMode = YCAN_WORK_MODE_CLIENT;
    YCAN_SetReference(type, index, 0, YCAN_REF_DEST_IP, ip);
    YCAN_SetReference(type, index, 0, YCAN_REF_DEST_PORT, &destPort);
    YCAN_SetReference(type, index, 0, YCAN_REF_WORK_MODE, &workMode);

    char readIp[64] = {0};
    /* Zeroed first, so that a read that fails prints 0 instead of an indeterminate value. */
    uint32_t readDest = 0, readSrc = 0, readMode = 0;
    YCAN_GetReference(type, index, 0, YCAN_REF_DEST_IP, readIp);
    YCAN_GetReference(type, index, 0, YCAN_REF_DEST_PORT, &readDest);
    YCAN_GetReference(type, index, 0, YCAN_REF_SRC_PORT, &readSrc);
    YCAN_GetReference(type, index, 0, YCAN_REF_WORK_MODE, &readMode);
    printf("device handle 0x%06lx (type %u, index %u)\n", (unsigned long)dev, type, index);
    printf("  destination %s:%u, local port %u, work mode %s\n", readIp, readDest, readSrc,
           readMode == YCAN_WORK_MODE_SERVER ? "server" : "client");
    printf("  channel 1 handle 0x%06lx\n", (unsigned long)YCAN_InitCAN(dev, 1, NULL));
    return YCAN_CloseDevice(dev) == 1 ? 0 : 1;
}
