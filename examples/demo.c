/* The demo: connects to a device (the simulator started by scripts/demo.sh) at
 * 127.0.0.1:PORT, shows what the device says about itself, prints the frames it
 * receives for a few seconds and transmits a few of its own.
 *
 *   demo PORT [SECONDS]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ternlink.h"

enum { kType = YCAN_MODEL_TERNLINK_A2_TCP, kIndex = 0 };

/* Takes classic and FD frames through the same pointer type, so the caller passes fd to choose the
   label. The id is printed with its flag bits masked off, padded to 8 hex digits when extended and
   3 when standard. At most 8 data bytes are read, and "..." marks a longer frame. */
static void PrintFrame(uint32_t ch, const tagYCANFrame* f, uint64_t timestamp, int fd) {
    const uint32_t id = f->id & YCAN_ID_MASK;
    printf("  ch%u %s %s%s id=0x%0*X len=%2u ", ch, fd ? "FD " : "CAN", (f->id & YCAN_ID_EXTENDED) ? "ext" : "std",
           (f->flags & YCAN_FRAME_ECHO) ? " echo" : "     ", (f->id & YCAN_ID_EXTENDED) ? 8 : 3, id, f->length);
    for (unsigned i = 0; i < f->length && i < 8; ++i) {
        printf("%02X ", f->data[i]);
    }
    printf("%s t=%llu us\n", f->length > 8 ? "..." : "", (unsigned long long)timestamp);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: demo PORT [SECONDS]\n");
        return 2;
    }
    uint16_t port = (uint16_t)atoi(argv[1]);
    int seconds = argc > 2 ? atoi(argv[2]) : 3;

    YCANDeviceHandle dev = YCAN_OpenDevice(kType, kIndex, 0);
    char ip[] = "127.0.0.1";
    /* Address and port are set before YCAN_StartCAN, because that call is where a failure to
       connect shows up. */
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DEST_IP, ip);
    YCAN_SetReference(kType, kIndex, 0, YCAN_REF_DEST_PORT, &port);
    YCANChannelHandle ch[2] = {YCAN_InitCAN(dev, 0, NULL), YCAN_InitCAN(dev, 1, NULL)};
    if (YCAN_StartCAN(ch[0]) != 1 || YCAN_StartCAN(ch[1]) != 1) {
        fprintf(stderr, "demo: could not connect to 127.0.0.1:%u\n", port);
        YCAN_CloseDevice(dev);
        return 1;
    }
    printf("connected to 127.0.0.1:%u\n", port);

    tagYCAN_DEVICE_INF inf;
    memset(&inf, 0, sizeof inf);
    if (YCAN_GetDeviceInf(dev, &inf) == 1) {
        /* The precisions in %.40s and %.20s cap how far the two name fields are read, even if a
           field is filled without a terminator. */
        printf("device: %.40s, serial %.20s, hardware 0x%04X, firmware 0x%04X, %u CAN channels\n", inf.modelName,
               inf.serialNumber, inf.hwVersion, inf.fwVersion, inf.canChannels);
    }
    char state[256];
    tagYCANTextBuffer text = {state, sizeof state, 0};
    if (YCAN_GetReference(kType, kIndex, 0, YCAN_REF_STATE_TEXT_1, &text) == 1) {
        /* Ends the text inside the buffer however much of it was filled. */
        state[sizeof state - 1] = '\0';
        printf("device state: %s\n", state);
    }

    printf("receiving for %d s:\n", seconds);
    unsigned long total = 0;
    /* Ten rounds make a second when the bus is quiet: two channels each wait up to 50 ms for
       classic frames, so 3 seconds are 30 rounds. The FD read does not wait, otherwise a round
       would take longer. */
    for (int round = 0; round < seconds * 10; ++round) {
        for (uint32_t c = 0; c < 2; ++c) {
            tagYCANRxFrame rx[32];
            tagYCANRxFrameFD rxfd[32];
            uint32_t n = YCAN_Receive(ch[c], rx, 32, 50);
            for (uint32_t i = 0; i < n; ++i) {
                PrintFrame(c, &rx[i].frame, rx[i].timestamp, 0);
            }
            uint32_t m = YCAN_ReceiveFD(ch[c], rxfd, 32, YCAN_WAIT_NONE);
            for (uint32_t i = 0; i < m; ++i) {
                /* PrintFrame reads only the header fields and the first 8 data bytes through this
                   cast, so the longer FD payload is not touched. */
                PrintFrame(c, (const tagYCANFrame*)&rxfd[i].frame, rxfd[i].timestamp, 1);
            }
            total += n + m;
        }
    }
    printf("received %lu frames\n", total);

    tagYCANTxFrame tx[3];
    memset(tx, 0, sizeof tx);
    for (int i = 0; i < 3; ++i) {
        /* The three frames get ids 0x7E0 to 0x7E2 and carry 1 to 3 in their third byte, which
           tells them apart in a trace. */
        tx[i].frame.id = 0x7E0 + (uint32_t)i;
        tx[i].frame.length = 8;
        tx[i].frame.data[0] = 0x02;
        tx[i].frame.data[1] = 0x10;
        tx[i].frame.data[2] = (uint8_t)(i + 1);
    }
    tx[2].frame.flags = YCAN_FRAME_ECHO; /* ask the device to echo the last one */
    printf("transmitted %u frames on ch0\n", YCAN_Transmit(ch[0], tx, 3));
    tagYCANRxFrame echo[4];
    uint32_t e = YCAN_Receive(ch[0], echo, 4, 1000);
    for (uint32_t i = 0; i < e; ++i) {
        /* Ordinary traffic can arrive in the same read, so only frames marked as echoes are
           printed. */
        if (echo[i].frame.flags & YCAN_FRAME_ECHO) {
            PrintFrame(0, &echo[i].frame, echo[i].timestamp, 0);
        }
    }

    YCAN_ResetCAN(ch[0]);
    YCAN_ResetCAN(ch[1]);
    YCAN_CloseDevice(dev);
    printf("closed\n");
    return 0;
}
