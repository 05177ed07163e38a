/* Compiles the public header as C99, checks every record layout against the
 * interface's fixed sizes and offsets, and drives a few exports through the
 * shared library. Prints "N passed, N failed". */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "ternlink.h"

/* Checks the C view of the interface and reports through the exit code. main runs the layout
   checks first and then the calls on an open device; both feed check, which keeps the two counters
   and prints failures only. A failed check does not end the run, so one run lists every mismatch. */
static int passed, failed;

/* Only ok decides the outcome; got and want serve the printed line. Where a call just reports
   success, the caller passes the pair that describes a failure, such as got 0, want 1. */
static void check(int ok, const char* what, long got, long want) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        printf("FAILED: %s: got %ld, want %ld\n", what, got, want);
    }
}

/* Compared at run time, so a mismatch is printed with both numbers and the remaining records are
   still checked. The casts to long match the %ld in check. */
#define SIZE(T, n) check(sizeof(T) == (n), "sizeof " #T, (long)sizeof(T), (long)(n))
/* f may be a path into nested members, such as payload.can.timestamp; the offset then counts from
   the start of the outermost record. */
#define OFF(T, f, n) check(offsetof(T, f) == (n), #T "." #f, (long)offsetof(T, f), (long)(n))

/* clang-format off */
static void layouts(void) {
    /* The 8 bytes before data and 8 data bytes make 16. The FD record keeps the same head and has
       64 data bytes: 8 + 64 = 72. */
    SIZE(tagYCANFrame, 16);
    OFF(tagYCANFrame, id, 0); OFF(tagYCANFrame, length, 4); OFF(tagYCANFrame, flags, 5);
    OFF(tagYCANFrame, delay, 6); OFF(tagYCANFrame, data, 8);
    SIZE(tagYCANFrameFD, 72);
    OFF(tagYCANFrameFD, length, 4); OFF(tagYCANFrameFD, flags, 5); OFF(tagYCANFrameFD, delay, 6);
    OFF(tagYCANFrameFD, data, 8);
    /* The transmit and receive records put their extra field behind the whole frame: 16 + 4 = 20
       and 16 + 8 = 24, or 72 + 4 = 76 and 72 + 8 = 80 for FD. */
    SIZE(tagYCANTxFrame, 20); OFF(tagYCANTxFrame, transmitType, 16);
    SIZE(tagYCANRxFrame, 24); OFF(tagYCANRxFrame, timestamp, 16);
    SIZE(tagYCANTxFrameFD, 76); OFF(tagYCANTxFrameFD, transmitType, 72);
    SIZE(tagYCANRxFrameFD, 80); OFF(tagYCANRxFrameFD, timestamp, 72);
    /* Behind the 8-byte head 20 bytes remain, the size of tagYCANTxFrame; in the FD record it is
       84 - 8 = 76, the size of tagYCANTxFrameFD. */
    SIZE(tagYCANAutoSend, 28);
    OFF(tagYCANAutoSend, enable, 0); OFF(tagYCANAutoSend, index, 2); OFF(tagYCANAutoSend, interval, 4);
    OFF(tagYCANAutoSend, frame, 8);
    SIZE(tagYCANAutoSendFD, 84);
    OFF(tagYCANAutoSendFD, index, 2); OFF(tagYCANAutoSendFD, interval, 4); OFF(tagYCANAutoSendFD, frame, 8);

    /* The size is no multiple of 8. In an array the second record starts at 100 and its timestamp
       at 108, so padding the record to 8-byte alignment would shift every later element. */
    SIZE(tagYCANDataObj, 100);
    OFF(tagYCANDataObj, dataType, 0); OFF(tagYCANDataObj, channel, 1); OFF(tagYCANDataObj, payload, 8);
    OFF(tagYCANDataObj, payload.can.timestamp, 8); OFF(tagYCANDataObj, payload.can.frameFlags, 16);
    OFF(tagYCANDataObj, payload.can.frame, 24);
    /* The payload variants share the same bytes from offset 8, so offset 16 is frameFlags in one
       and errorType in another. */
    OFF(tagYCANDataObj, payload.err.timestamp, 8); OFF(tagYCANDataObj, payload.err.errorType, 16);
    OFF(tagYCANDataObj, payload.err.errorSubType, 17); OFF(tagYCANDataObj, payload.err.nodeState, 18);
    OFF(tagYCANDataObj, payload.err.rxErrorCount, 19); OFF(tagYCANDataObj, payload.err.txErrorCount, 20);
    OFF(tagYCANDataObj, payload.gps.year, 8); OFF(tagYCANDataObj, payload.gps.month, 10);
    OFF(tagYCANDataObj, payload.gps.day, 12); OFF(tagYCANDataObj, payload.gps.hour, 14);
    OFF(tagYCANDataObj, payload.gps.minute, 16); OFF(tagYCANDataObj, payload.gps.second, 18);
    OFF(tagYCANDataObj, payload.gps.millisecond, 20); OFF(tagYCANDataObj, payload.gps.gpsFlags, 22);
    /* From here the fields lie 8 bytes apart at 26, 34, 42, 50 and 58. Natural 8-byte alignment
       would move the first to 32, so these offsets hold only while the record is packed. */
    OFF(tagYCANDataObj, payload.gps.reserved, 24); OFF(tagYCANDataObj, payload.gps.coordinate2, 26);
    OFF(tagYCANDataObj, payload.gps.coordinate1, 34); OFF(tagYCANDataObj, payload.gps.height, 42);
    OFF(tagYCANDataObj, payload.gps.speed, 50); OFF(tagYCANDataObj, payload.gps.course, 58);
    OFF(tagYCANDataObj, payload.lin, 8); OFF(tagYCANDataObj, payload.busUsage, 8);

    SIZE(tagYCAN_CHANNEL_ERR_INFO, 8);
    OFF(tagYCAN_CHANNEL_ERR_INFO, errorDetail, 4); OFF(tagYCAN_CHANNEL_ERR_INFO, rxErrorCount, 5);
    OFF(tagYCAN_CHANNEL_ERR_INFO, txErrorCount, 6);
    SIZE(tagYCAN_CHANNEL_STATUS, 12);
    OFF(tagYCAN_CHANNEL_STATUS, rxErrorCounter, 6); OFF(tagYCAN_CHANNEL_STATUS, txErrorCounter, 7);
    /* The offsets leave 20 bytes for serialNumber (11 to 31) and 40 for modelName (31 to 71). */
    SIZE(tagYCAN_DEVICE_INF, 80);
    OFF(tagYCAN_DEVICE_INF, fwVersion, 2); OFF(tagYCAN_DEVICE_INF, version3, 4);
    OFF(tagYCAN_DEVICE_INF, version4, 6); OFF(tagYCAN_DEVICE_INF, canChannels, 10);
    OFF(tagYCAN_DEVICE_INF, serialNumber, 11); OFF(tagYCAN_DEVICE_INF, modelName, 31);
    OFF(tagYCAN_DEVICE_INF, reserved2, 71);
    SIZE(tagYCANBusUsage, 24);
    OFF(tagYCANBusUsage, endTime, 8); OFF(tagYCANBusUsage, channel, 16); OFF(tagYCANBusUsage, busUsage, 18);
    OFF(tagYCANBusUsage, frameCount, 20);
    /* Not the layout of payload.gps: the coordinates lie 4 bytes apart instead of 8, and height
       comes after course instead of before speed. One cannot be copied over the other as raw
       bytes. */
    SIZE(tagYCANGpsData, 40);
    OFF(tagYCANGpsData, year, 4); OFF(tagYCANGpsData, second, 14); OFF(tagYCANGpsData, coordinate2, 16);
    OFF(tagYCANGpsData, coordinate1, 20); OFF(tagYCANGpsData, speed, 24); OFF(tagYCANGpsData, course, 28);
    OFF(tagYCANGpsData, height, 32);

    /* The two payloads order their fields differently: pid is at 2 in msg and at 10 in err, where
       2 is the timestamp. A reader must know which one it holds before it takes the pid. */
    SIZE(tagYCANLinMsg, 48);
    OFF(tagYCANLinMsg, linType, 1);
    OFF(tagYCANLinMsg, payload.msg.pid, 2); OFF(tagYCANLinMsg, payload.msg.timestamp, 3);
    OFF(tagYCANLinMsg, payload.msg.dataLength, 11); OFF(tagYCANLinMsg, payload.msg.direction, 12);
    OFF(tagYCANLinMsg, payload.msg.checksum, 13); OFF(tagYCANLinMsg, payload.msg.data, 27);
    OFF(tagYCANLinMsg, payload.err.timestamp, 2); OFF(tagYCANLinMsg, payload.err.pid, 10);
    OFF(tagYCANLinMsg, payload.err.dataLength, 11); OFF(tagYCANLinMsg, payload.err.data, 12);
    OFF(tagYCANLinMsg, payload.err.errorBits, 20); OFF(tagYCANLinMsg, payload.err.direction, 22);
    OFF(tagYCANLinMsg, payload.err.checksum, 23);
    SIZE(tagYCANLinInit, 8);
    OFF(tagYCANLinInit, checksumMode, 1); OFF(tagYCANLinInit, baudRate, 4);
    SIZE(tagYCANLinPublish, 16);
    OFF(tagYCANLinPublish, dataLength, 1); OFF(tagYCANLinPublish, data, 2); OFF(tagYCANLinPublish, checksumMode, 10);
    SIZE(tagYCANLinSubscribe, 8);
    OFF(tagYCANLinSubscribe, dataLength, 1); OFF(tagYCANLinSubscribe, checksumMode, 2);

    SIZE(tagYCANClientInfo, 44);
    OFF(tagYCANClientInfo, port, 4); OFF(tagYCANClientInfo, handle, 8); OFF(tagYCANClientInfo, address, 12);
    SIZE(tagYCANTextBuffer, 16);
    OFF(tagYCANTextBuffer, bufferSize, 8); OFF(tagYCANTextBuffer, length, 12);
    SIZE(tagYCANGpsRead, 24);
    OFF(tagYCANGpsRead, count, 8); OFF(tagYCANGpsRead, read, 12); OFF(tagYCANGpsRead, waitTime, 16);
    OFF(tagYCANProperty, value, 64);

    OFF(tagYCANUdsRequest, Chn, 4); OFF(tagYCANUdsRequest, FrameType, 5); OFF(tagYCANUdsRequest, SrcAddr, 8);
    OFF(tagYCANUdsRequest, DstAddr, 12); OFF(tagYCANUdsRequest, SuppressResp, 16); OFF(tagYCANUdsRequest, SID, 17);
    OFF(tagYCANUdsRequest, Timeout, 24); OFF(tagYCANUdsRequest, EnhancedTimeout, 28);
    OFF(tagYCANUdsRequest, SessionFlags, 32); OFF(tagYCANUdsRequest, Version, 40);
    OFF(tagYCANUdsRequest, MaxDataLen, 41); OFF(tagYCANUdsRequest, LocalStMin, 42);
    OFF(tagYCANUdsRequest, BlockSize, 43); OFF(tagYCANUdsRequest, FillByte, 44); OFF(tagYCANUdsRequest, Ext, 45);
    OFF(tagYCANUdsRequest, IsModifyEcuStMin, 46); OFF(tagYCANUdsRequest, RemoteStMin, 47);
    OFF(tagYCANUdsRequest, FCTimeout, 48); OFF(tagYCANUdsRequest, Data, 56); OFF(tagYCANUdsRequest, DateLen, 64);
    /* SID moves with the kind of response: offset 8 in u.pos, but 9 in u.neg, where 8 holds
       NegCode. */
    OFF(tagYCANUdsResponse, RespType, 7); OFF(tagYCANUdsResponse, u.pos.SID, 8);
    OFF(tagYCANUdsResponse, u.pos.DateLen, 9); OFF(tagYCANUdsResponse, u.neg.NegCode, 8);
    OFF(tagYCANUdsResponse, u.neg.SID, 9); OFF(tagYCANUdsResponse, u.neg.NegErr, 10);
    SIZE(tagYCANUdsCtrlRequest, 8); OFF(tagYCANUdsCtrlRequest, CtrlType, 4);
    SIZE(tagYCANUdsCtrlResponse, 8);
    SIZE(tagYCANChannelCounters, 80); OFF(tagYCANChannelCounters, txCAN, 32);
    OFF(tagYCANChannelCounters, txEcho, 72);
    /* The channel counters start at 128 and take 80 bytes each, so the size gives room for 32
       channels: 128 + 32 * 80 = 2688. */
    SIZE(tagYCANDeviceCounters, 2688); OFF(tagYCANDeviceCounters, skippedBytes, 48);
    OFF(tagYCANDeviceCounters, inflateFailures, 64); OFF(tagYCANDeviceCounters, noWholeFramePackets, 72);
    OFF(tagYCANDeviceCounters, partialFramePackets, 80); OFF(tagYCANDeviceCounters, channels, 128);
}

/* clang-format on */

static void exports(void) {
    YCANDeviceHandle dev = YCAN_OpenDevice(48, 0, 0);
    uint32_t port = 0;
    /* 0x1F90 is 8080, the value read back below. port starts at 0, so a getter that wrote nothing
       would fail the check. */
    uint16_t newPort = 0x1F90;
    /* Type 48 is 0x30, shifted up 16 bits; index 0 and channel 0 add nothing. */
    check(dev == 0x300000, "open 48/0", (long)dev, 0x300000);
    /* A channel handle is the device handle plus the channel number. The call stands in both the
       condition and the message, so it runs twice and must give the same handle on a repeat. */
    check(YCAN_InitCAN(dev, 1, NULL) == 0x300001, "InitCAN channel 1", (long)YCAN_InitCAN(dev, 1, NULL), 0x300001);
    check(YCAN_SetReference(48, 0, 0, YCAN_REF_DEST_PORT, &newPort) == 1, "set dest port", 0, 1);
    check(YCAN_GetReference(48, 0, 0, YCAN_REF_DEST_PORT, &port) == 1 && port == 8080, "get dest port", (long)port,
          8080);
    /* The four calls share one check, so a failure does not tell which of them returned something
       other than 0. */
    check(GetIProperty(NULL) == 0 && ReleaseIProperty(NULL) == 0 && YCAN_SetLINSlaveMsg(NULL) == 0 &&
              YCAN_ClearLINSlaveMsg(NULL) == 0,
          "stubs", 1, 0);
    check(YCAN_CloseDevice(dev) == 1, "close", 0, 1);
    /* Uses the handle just closed: it no longer names an open device, so the call must return 0. */
    check(YCAN_CloseDevice(dev) == 0, "second close", 1, 0);
    check(YCAN_StartCAN(0) == 0, "handle 0", 1, 0);
}

int main(void) {
    layouts();
    exports();
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
