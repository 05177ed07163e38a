/* A UDP model: the library sends datagrams from its local port to the device's
 * address and port (the simulator: ternlink-sim --udp 127.0.0.1:PORT, which answers
 * to the sender of the latest datagram). A UDP device has no connection, so the
 * library sends first; the device's frames then arrive on the local port.
 *
 *   udp DEVICE_PORT [SECONDS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ternlink.h"

enum { kType = YCAN_MODEL_TERNLINK_A2_UDP, kIndex = 0 };

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: udp DEVICE_PORT [SECONDS]\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    int seconds = argc > 2 ? atoi(argv[2]) : 3;

    /* Local port 0: the system picks a free one. A multicast group address as the
     * destination (224.0.0.0 to 239.255.255.255) makes the library join that group. */
    YCANDeviceHandle dev = YCAN_OpenDevice(kType, kIndex, 0);
    char ip[] = "127.0.0.1";
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DEST_IP, ip);
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DEST_PORT, &port);
    YCANChannelHandle ch0 = YCAN_InitCAN(dev, 0, NULL);
    if (YCAN_StartCAN(ch0) != 1) { /* binds the local port */
        fprintf(stderr, "udp: cannot start\n");
        YCAN_CloseDevice(dev);
        return 1;
    }

    tagYCANTxFrame tx;
    memset(&tx, 0, sizeof tx);
    tx.frame.id = 0x123;
    tx.frame.length = 8;
    tx.frame.flags = YCAN_FRAME_ECHO; /* the device answers with an echo */
    printf("transmitted %u frame to %s:%u\n", YCAN_Transmit(ch0, &tx, 1), ip, port);

    unsigned long total = 0, echoes = 0;
    tagYCANRxFrame rx[64];
    for (int round = 0; round < seconds * 10; ++round) {
        uint32_t n = YCAN_Receive(ch0, rx, 64, 100);
        for (uint32_t i = 0; i < n; ++i) {
            echoes += (rx[i].frame.flags & YCAN_FRAME_ECHO) != 0;
        }
        total += n;
    }
    printf("received %lu frames, %lu of them echoes\n", total, echoes);

    YCAN_ResetCAN(ch0);
    YCAN_CloseDevice(dev);
    printf("closed\n");
    return total > 0 ? 0 : 1;
}
