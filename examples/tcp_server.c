/* TCP server work mode: the library listens on a local port and the device connects
 * to it (the simulator: ternlink-sim --tcp-connect 127.0.0.1:PORT). Waits for the
 * device, lists the connected clients, receives frames for a while and sends one.
 *
 *   tcp_server PORT [SECONDS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ternlink.h"

enum { kType = YCAN_MODEL_TERNLINK_A2_TCP, kIndex = 0 };

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: tcp_server PORT [SECONDS]\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    int seconds = argc > 2 ? atoi(argv[2]) : 3;

    YCANDeviceHandle dev = YCAN_OpenDevice(kType, kIndex, 0);
    uint32_t mode = YCAN_WORK_MODE_SERVER;
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_SRC_PORT, &port); /* the port to listen on */
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_WORK_MODE, &mode);
    YCANChannelHandle ch0 = YCAN_InitCAN(dev, 0, NULL);
    if (YCAN_StartCAN(ch0) != 1) { /* listens; does not wait for a device */
        fprintf(stderr, "tcp_server: cannot listen on port %u\n", port);
        YCAN_CloseDevice(dev);
        return 1;
    }
    printf("listening on port %u\n", port);

    /* Wait up to 10 s for a device to connect, keeping what it sends meanwhile. */
    uint32_t clients = 0;
    unsigned long total = 0;
    tagYCANRxFrame rx[64];
    for (int i = 0; i < 100 && clients == 0; ++i) {
        total += YCAN_Receive(ch0, rx, 64, 100);
        YCAN_GetReference(kType, kIndex, 0, YCAN_REF_CLIENT_COUNT, &clients);
    }
    for (uint32_t i = 0; i < clients; ++i) {
        tagYCANClientInfo client;
        memset(&client, 0, sizeof client);
        client.index = (int32_t)i;
        if (YCAN_GetReference(kType, kIndex, 0, YCAN_REF_CLIENT_INFO, &client) == 1) {
            printf("client %u: %s:%u\n", i, client.address, client.port);
        }
    }
    if (clients == 0) {
        fprintf(stderr, "tcp_server: no device connected\n");
        YCAN_CloseDevice(dev);
        return 1;
    }

    for (int round = 0; round < seconds * 10; ++round) {
        total += YCAN_Receive(ch0, rx, 64, 100);
    }
    printf("received %lu frames\n", total);

    /* Frames go to every connected device. */
    tagYCANTxFrame tx;
    memset(&tx, 0, sizeof tx);
    tx.frame.id = 0x18DA00F1u | YCAN_ID_EXTENDED;
    tx.frame.length = 2;
    tx.frame.data[0] = 0xAB;
    tx.frame.data[1] = 0xCD;
    printf("transmitted %u frame\n", YCAN_Transmit(ch0, &tx, 1));

    YCAN_ResetCAN(ch0); /* stops listening and drops the clients */
    YCAN_CloseDevice(dev);
    printf("closed\n");
    return total > 0 ? 0 : 1;
}
