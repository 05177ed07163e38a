/* Makes the library write known lines to its debugger output: a setting (a line of
 * the log file's set) and the diagnostics of calls refused for the caller's mistake (a
 * model the library does not know, a refused configuration entry, a channel the model
 * lacks, a refused connect, handles of no open device). Run by
 * log_target_test.sh under each value of TERNLINK_LOG. */
#include <string.h>

#include "ternlink.h"

int main(void) {
    const uint32_t unknownModel = 99;
    char ip[] = "127.0.0.1";
    char noAddress[] = "not-an-address";
    uint16_t port = 1; /* nothing listens on loopback port 1: the connect is refused */
    tagYCANTxFrame frame;
    tagYCANRxFrame received;
    struct {
        tagYCANProperty property;
        char more[8];
    } entry;
    memset(&entry, 0, sizeof entry);
    memset(&frame, 0, sizeof frame);
    strcpy(entry.property.key, "CAN0" YCAN_CFG_NOMINAL_BAUD);
    strcpy(entry.property.value, "500k");

    YCANDeviceHandle dev = YCAN_OpenDevice(unknownModel, 0, 0);
    int ok = dev != 0 && YCAN_SetReference(unknownModel, 0, 0, YCAN_REF_DEST_IP, ip) == 1 &&
             YCAN_SetReference(unknownModel, 0, 0, YCAN_REF_DYNAMIC_CFG, &entry) == 0;
    YCANChannelHandle beyond = YCAN_InitCAN(dev, 5, NULL); /* the model has 2 CAN channels */
    ok = ok && beyond != 0 && YCAN_Transmit(beyond, &frame, 1) == 0;
    ok = ok && YCAN_SetReference(unknownModel, 0, 0, YCAN_REF_DEST_IP, noAddress) == 0 &&
         YCAN_SetReference(unknownModel, 0, 0, YCAN_REF_DEST_PORT, &port) == 1 && YCAN_StartCAN(dev) == 0;
    ok = ok && YCAN_CloseDevice(dev) == 1;
    ok = ok && YCAN_StartCAN(dev) == 0 && YCAN_Receive(0, &received, 1, YCAN_WAIT_NONE) == 0 &&
         YCAN_GetReference(unknownModel, 0, 0, YCAN_REF_DEST_PORT, &port) == 0;
    return ok ? 0 : 1;
}
