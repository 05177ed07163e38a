/* Setting the bit rates of a CAN FD channel: each setting is stored by key with
 * YCAN_REF_DYNAMIC_CFG, then all of them go to the device in one request with
 * YCAN_REF_APPLY_DYNAMIC_CFG. A rate the device has no timing for is refused.
 *
 *   bitrate PORT        (a device at 127.0.0.1:PORT, e.g. ternlink-sim --tcp-listen)
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ternlink.h"

enum { kType = YCAN_MODEL_TERNLINK_A2_TCP, kIndex = 0 };

/* Stores one setting; 1 when the library took it. The record is a tagYCANProperty:
 * the key in its 64-byte field, then the value text running to its terminator. */
static uint32_t Set(const char* key, const char* value) {
    char record[sizeof(tagYCANProperty) + 32];
    memset(record, 0, sizeof record);
    strncpy(record + offsetof(tagYCANProperty, key), key, sizeof((tagYCANProperty*)0)->key - 1);
    strncpy(record + offsetof(tagYCANProperty, value), value, 31);
    uint32_t ok = YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DYNAMIC_CFG, record);
    printf("  %-20s = %-8s %s\n", key, value, ok ? "stored" : "refused");
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: bitrate PORT\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    YCANDeviceHandle dev = YCAN_OpenDevice(kType, kIndex, 0);
    char ip[] = "127.0.0.1";
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DEST_IP, ip);
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DEST_PORT, &port);
    YCANChannelHandle ch0 = YCAN_InitCAN(dev, 0, NULL);
    if (YCAN_StartCAN(ch0) != 1) {
        fprintf(stderr, "bitrate: could not connect to 127.0.0.1:%u\n", port);
        YCAN_CloseDevice(dev);
        return 1;
    }

    char nominal[16], data[16];
    snprintf(nominal, sizeof nominal, "%d", YCAN_NOMINAL_BAUD_500K);
    snprintf(data, sizeof data, "%d", YCAN_DATA_BAUD_2M);
    printf("channel 0:\n");
    int ok = Set("CAN0" YCAN_CFG_ENABLE, "1") && Set("CAN0" YCAN_CFG_NOMINAL_BAUD, nominal) &&
             Set("CAN0" YCAN_CFG_DATA_BAUD, data);
    ok = ok && !Set("CAN0" YCAN_CFG_NOMINAL_BAUD, "333333"); /* no timing for it */

    int32_t flag = 0;
    uint32_t applied = YCAN_SetReference(kType, kIndex, 0, YCAN_REF_APPLY_DYNAMIC_CFG, &flag);
    printf("sent to the device: %s\n", applied ? "accepted" : "failed");

    YCAN_ResetCAN(ch0);
    YCAN_CloseDevice(dev);
    return ok && applied ? 0 : 1;
}
