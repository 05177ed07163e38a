/*
 * TERNLINK: access to CAN, CAN FD and LIN interface devices over Ethernet and Wi-Fi.
 *
 * Conventions of this interface:
 *  1. Every failure is the result 0. Truth-valued calls return exactly 1 on success,
 *     counting calls return the count. There are no error codes; causes are logged.
 *  2. Counts are numbers of records, never bytes.
 *  3. The caller owns every record and buffer it passes; the library reads or writes
 *     them only during the call and keeps no pointer to them.
 *  4. Handles are plain numbers: bits 16-31 device type, bits 8-15 device index,
 *     bits 0-7 channel index (0 in a device handle). 0 is the invalid handle.
 *  5. A handle addresses a device only while it is open; every call looks it up again.
 *  6. Records are little-endian and byte-packed; sizes and offsets are fixed.
 *  7. Every call may be made from any thread, also concurrently for one device.
 *  8. Wait times are milliseconds: 0 does not wait, -1 waits without limit.
 *
 * Usable from C99 and C++.
 */
#ifndef TERNLINK_H
#define TERNLINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t YCANDeviceHandle;
typedef uintptr_t YCANChannelHandle;

#pragma pack(push, 1)

/* One classic CAN frame.
 * id: bits 0-28 identifier, bit 29 error frame, bit 30 remote frame, bit 31 extended.
 * flags: 0x20 echo (ask on transmit / is an echo on receive), 0x40 delay already in
 * device units, 0x80 delayed send with the delay in `delay`. */
typedef struct tagYCANFrame {
    uint32_t id;
    uint8_t length;
    uint8_t flags;
    uint16_t delay;
    uint8_t data[8];
} tagYCANFrame;

/* One CAN FD frame; flags bit 0 bit-rate switch, bit 1 error-state indicator (receive). */
typedef struct tagYCANFrameFD {
    uint32_t id;
    uint8_t length;
    uint8_t flags;
    uint16_t delay;
    uint8_t data[64];
} tagYCANFrameFD;

typedef struct tagYCANTxFrame {
    tagYCANFrame frame;
    uint32_t transmitType; /* bits 0-1 used */
} tagYCANTxFrame;

typedef struct tagYCANRxFrame {
    tagYCANFrame frame;
    uint64_t timestamp;
} tagYCANRxFrame;

typedef struct tagYCANTxFrameFD {
    tagYCANFrameFD frame;
    uint32_t transmitType; /* bits 0-1 used */
} tagYCANTxFrameFD;

typedef struct tagYCANRxFrameFD {
    tagYCANFrameFD frame;
    uint64_t timestamp;
} tagYCANRxFrameFD;

typedef struct tagYCANAutoSend {
    uint16_t enable;
    uint16_t index; /* 0-31 */
    uint32_t interval;
    tagYCANTxFrame frame;
} tagYCANAutoSend;

typedef struct tagYCANAutoSendFD {
    uint16_t enable;
    uint16_t index; /* 0-31 */
    uint32_t interval;
    tagYCANTxFrameFD frame;
} tagYCANAutoSendFD;

typedef struct tagYCANBusUsage {
    uint64_t beginTime;
    uint64_t endTime;
    uint8_t channel;
    uint8_t reserved;
    uint16_t busUsage;
    uint32_t frameCount;
} tagYCANBusUsage;

/* Data type codes of tagYCANDataObj. */
enum {
    YCAN_DATA_CAN = 1,
    YCAN_DATA_CAN_ERROR = 2,
    YCAN_DATA_GPS = 3,
    YCAN_DATA_LIN = 4,
    YCAN_DATA_BUS_USAGE = 5,
    YCAN_DATA_LIN_ERROR = 6
};

/* dataType 1. frameFlags: bit 0 CAN FD; transmit: bits 2-3 delay mode, bits 4-5
 * transmit type, bit 8 ask for an echo; receive: bit 9 echo of an own transmission. */
typedef struct tagYCANDataObjCAN {
    uint64_t timestamp;
    uint32_t frameFlags;
    uint8_t reserved[4];
    tagYCANFrameFD frame;
} tagYCANDataObjCAN;

/* dataType 2. nodeState: 1 active, 2 warning, 3 passive, 4 bus-off. */
typedef struct tagYCANDataObjErr {
    uint64_t timestamp;
    uint8_t errorType;
    uint8_t errorSubType;
    uint8_t nodeState;
    uint8_t rxErrorCount;
    uint8_t txErrorCount;
} tagYCANDataObjErr;

/* dataType 3. gpsFlags: bit 0 time valid, bit 1 coordinates negative-flagged, bit 2
 * height, bit 3 speed, bit 4 course (bit 31 of each raw value). */
typedef struct tagYCANDataObjGPS {
    uint16_t year, month, day, hour, minute, second, millisecond;
    uint16_t gpsFlags;
    uint16_t reserved;
    double coordinate2;
    double coordinate1;
    double height;
    double speed;
    double course;
} tagYCANDataObjGPS;

/* The 46-byte LIN payload of tagYCANLinMsg (its bytes 2-47). */
typedef union tagYCANLinPayload {
    struct {
        uint8_t pid;
        uint64_t timestamp;
        uint8_t dataLength;
        uint8_t direction;
        uint8_t checksum;
        uint8_t reserved1[13];
        uint8_t data[8];
        uint8_t reserved2[13];
    } msg;
    struct {
        uint64_t timestamp;
        uint8_t pid;
        uint8_t dataLength;
        uint8_t data[8];
        uint16_t errorBits;
        uint8_t direction;
        uint8_t checksum;
        uint8_t reserved[24];
    } err;
    uint8_t raw[46];
} tagYCANLinPayload;

/* One item of any kind, for YCAN_TransmitData and the merged YCAN_ReceiveData. */
typedef struct tagYCANDataObj {
    uint8_t dataType;
    uint8_t channel;
    uint8_t reserved[6];
    union {
        tagYCANDataObjCAN can;
        tagYCANDataObjErr err;
        tagYCANDataObjGPS gps;
        tagYCANLinPayload lin;
        tagYCANBusUsage busUsage;
        uint8_t raw[92];
    } payload;
} tagYCANDataObj;

typedef struct tagYCAN_CHANNEL_ERR_INFO {
    uint32_t errorCode;
    uint8_t errorDetail;
    uint8_t rxErrorCount;
    uint8_t txErrorCount;
    uint8_t reserved;
} tagYCAN_CHANNEL_ERR_INFO;

typedef struct tagYCAN_CHANNEL_STATUS {
    uint8_t reserved1[6];
    uint8_t rxErrorCounter;
    uint8_t txErrorCounter;
    uint32_t reserved2;
} tagYCAN_CHANNEL_STATUS;

/* serialNumber and modelName are not terminated when they fill their field. */
typedef struct tagYCAN_DEVICE_INF {
    uint16_t hwVersion;
    uint16_t fwVersion;
    uint16_t version3;
    uint16_t version4;
    uint16_t reserved1;
    uint8_t canChannels;
    char serialNumber[20];
    char modelName[40];
    uint8_t reserved2[9];
} tagYCAN_DEVICE_INF;

typedef struct tagYCANGpsData {
    uint32_t gpsFlags;
    uint16_t year, month, day, hour, minute, second;
    float coordinate2;
    float coordinate1;
    float speed;
    float course;
    float height;
    uint32_t reserved;
} tagYCANGpsData;

/* linType 0: payload.msg; linType 1: payload.err. */
typedef struct tagYCANLinMsg {
    uint8_t channel;
    uint8_t linType;
    tagYCANLinPayload payload;
} tagYCANLinMsg;

typedef struct tagYCANLinInit {
    uint8_t master;
    uint8_t checksumMode;
    uint16_t reserved;
    uint32_t baudRate;
} tagYCANLinInit;

typedef struct tagYCANLinPublish {
    uint8_t pid;        /* 0-63 */
    uint8_t dataLength; /* 1-8 */
    uint8_t data[8];
    uint8_t checksumMode; /* 0-2 */
    uint8_t reserved[5];
} tagYCANLinPublish;

typedef struct tagYCANLinSubscribe {
    uint8_t pid;          /* 0-63 */
    uint8_t dataLength;   /* 1-8, or 0xFF */
    uint8_t checksumMode; /* 0-3 */
    uint8_t reserved[5];
} tagYCANLinSubscribe;

/* Reference codes 6 (get) and 7 (set): one client of the TCP server. */
typedef struct tagYCANClientInfo {
    int32_t index;
    uint32_t port;
    uint32_t handle;
    char address[32];
} tagYCANClientInfo;

/* Reference codes 35-38: length is the text length including its NUL. */
typedef struct tagYCANTextBuffer {
    char* buffer;
    uint32_t bufferSize;
    uint32_t length;
} tagYCANTextBuffer;

/* Reference code 40. waitTime: negative waits until an item is there, 0 does not wait. */
typedef struct tagYCANGpsRead {
    tagYCANGpsData* buffer;
    uint32_t count;
    uint32_t read;
    int32_t waitTime;
    uint8_t reserved[4];
} tagYCANGpsRead;

/* Reference code 46: a key and a value text; value runs to its NUL. */
typedef struct tagYCANProperty {
    char key[64];
    char value[1];
} tagYCANProperty;

typedef struct tagYCANUdsRequest {
    uint32_t ReqID;
    uint8_t Chn;
    uint8_t FrameType;
    uint8_t reserved1[2];
    uint32_t SrcAddr;
    uint32_t DstAddr;
    uint8_t SuppressResp;
    uint8_t SID;
    uint8_t reserved2[6];
    uint32_t Timeout;
    uint32_t EnhancedTimeout;
    uint8_t SessionFlags; /* bit 0 ChkAnyNegResp, bit 1 WaitIfSuppressResp */
    uint8_t reserved3[7];
    uint8_t Version;
    uint8_t MaxDataLen;
    uint8_t LocalStMin;
    uint8_t BlockSize;
    uint8_t FillByte;
    uint8_t Ext;
    uint8_t IsModifyEcuStMin;
    uint8_t RemoteStMin;
    uint32_t FCTimeout;
    uint8_t reserved4[4];
    const uint8_t* Data;
    uint32_t DateLen;
    uint8_t reserved5[4];
} tagYCANUdsRequest;

/* Status 0: RespType 1 is a positive answer (pos), any other a negative one (neg). */
typedef struct tagYCANUdsResponse {
    uint8_t Status;
    uint8_t reserved1[6];
    uint8_t RespType;
    union {
        struct {
            uint8_t SID;
            uint32_t DateLen;
        } pos;
        struct {
            uint8_t NegCode;
            uint8_t SID;
            uint8_t NegErr;
        } neg;
    } u;
    uint8_t reserved2[3];
} tagYCANUdsResponse;

typedef struct tagYCANUdsCtrlRequest {
    uint32_t ReqID;
    uint32_t CtrlType;
} tagYCANUdsCtrlRequest;

typedef struct tagYCANUdsCtrlResponse {
    uint32_t Status;
    uint32_t reserved;
} tagYCANUdsCtrlResponse;

/* Per-channel part of tagYCANDeviceCounters. */
typedef struct tagYCANChannelCounters {
    uint64_t rxCAN;          /* classic frames filed in the channel's queue */
    uint64_t rxCANDropped;   /* classic frames discarded from a full queue */
    uint64_t rxCANFD;        /* CAN FD frames filed */
    uint64_t rxCANFDDropped; /* CAN FD frames discarded from a full queue */
    uint64_t txCAN;          /* classic frames sent by YCAN_Transmit */
    uint64_t txCANFD;        /* frames sent by YCAN_TransmitFD */
    uint64_t echoCAN;        /* received classic frames answered with an echo */
    uint64_t echoCANFD;      /* received CAN FD frames answered with an echo */
    uint64_t errors;         /* error frames filed */
    uint64_t txEcho;         /* received echoes of own transmissions */
} tagYCANChannelCounters;

/* Reference code YCAN_REF_DEVICE_COUNTERS (get): the library's counters of one device
 * since its last start (all 0 while stopped). Readable while the device runs. */
typedef struct tagYCANDeviceCounters {
    uint64_t txBytes;         /* bytes the transport accepted */
    uint64_t txFailedBytes;   /* bytes of sends that failed or found no transport */
    uint64_t rxBytes;         /* bytes received */
    uint64_t rxMerge;         /* items filed in the merged queue */
    uint64_t rxMergeDropped;  /* items discarded from a full merged queue */
    uint64_t appRxMerge;      /* items read with YCAN_ReceiveData */
    uint64_t skippedBytes;    /* bytes skipped while resynchronising on the stream */
    uint64_t badCheckPackets; /* packets dropped for a bad check byte */
    uint64_t inflateFailures; /* compressed packets that failed to decompress */
    uint64_t reserved[7];
    tagYCANChannelCounters channels[32];
} tagYCANDeviceCounters;

#pragma pack(pop)

/* ---- reference codes of YCAN_SetReference (S) and YCAN_GetReference (G) ---- */
#define YCAN_REF_DEST_IP 0              /* S: text (dotted IPv4 of at most 15 characters or empty); G: char[16] buffer */
#define YCAN_REF_DEST_PORT 1            /* S: uint16_t; G: uint32_t */
#define YCAN_REF_SRC_PORT 2             /* S: uint16_t; G: uint32_t */
#define YCAN_REF_WORK_MODE 4            /* S, G: uint32_t, 1 TCP server, else client */
#define YCAN_REF_CLIENT_COUNT 5         /* G: uint32_t */
#define YCAN_REF_CLIENT_INFO 6          /* G: tagYCANClientInfo */
#define YCAN_REF_CLOSE_CLIENT 7         /* S: tagYCANClientInfo */
#define YCAN_REF_NOTHING 9              /* S, G: not read */
#define YCAN_REF_MULTICAST_LOOPBACK 10  /* S, G: uint32_t */
#define YCAN_REF_SEND_AUTO_SEND 11      /* S: tagYCANAutoSend */
#define YCAN_REF_SEND_AUTO_SEND_FD 12   /* S: tagYCANAutoSendFD */
#define YCAN_REF_VERIFY_DEVICE 20       /* S, G: 32-byte block */
#define YCAN_REF_ADD_AUTO_SEND 21       /* S: tagYCANAutoSend */
#define YCAN_REF_ADD_AUTO_SEND_FD 22    /* S: tagYCANAutoSendFD */
#define YCAN_REF_APPLY_AUTO_SEND 23     /* S: not read */
#define YCAN_REF_CLEAR_AUTO_SEND 24     /* S: not read */
#define YCAN_REF_DEVICE_TIME 25         /* S: uint64_t */
#define YCAN_REF_SET_TX_ECHO_ALL 26     /* S: uint32_t */
#define YCAN_REF_CODE_27 27             /* G: record with a uint32_t at offset 8; always fails */
#define YCAN_REF_BUS_USAGE 28           /* G: tagYCANBusUsage */
#define YCAN_REF_CHANNEL_REMAIN 29      /* G: uint32_t */
#define YCAN_REF_CHANNEL_COMMAND 30     /* S: not read */
#define YCAN_REF_AUTO_SEND_COUNT 31     /* G: uint32_t */
#define YCAN_REF_AUTO_SEND_RECORDS 32   /* G: tagYCANAutoSend array */
#define YCAN_REF_AUTO_SEND_COUNT_FD 33  /* G: uint32_t */
#define YCAN_REF_AUTO_SEND_RECORDS_FD 34 /* G: tagYCANAutoSendFD array */
#define YCAN_REF_STATE_TEXT_1 35        /* G: tagYCANTextBuffer */
#define YCAN_REF_STATE_TEXT_2 36        /* G: tagYCANTextBuffer */
#define YCAN_REF_STATE_TEXT_3 37        /* G: tagYCANTextBuffer */
#define YCAN_REF_STATE_TEXT_4 38        /* G: tagYCANTextBuffer */
#define YCAN_REF_GPS_COUNT 39           /* G: uint32_t */
#define YCAN_REF_GPS_READ 40            /* G: tagYCANGpsRead */
#define YCAN_REF_LIN_SIZE 41            /* G: uint32_t */
#define YCAN_REF_LIN_REMAIN 42          /* G: uint32_t */
#define YCAN_REF_SET_RECV_MERGE 43      /* S: uint32_t */
#define YCAN_REF_GET_RECV_MERGE 44      /* G: uint32_t */
#define YCAN_REF_GET_TX_ECHO_ALL 45     /* G: uint32_t */
#define YCAN_REF_DYNAMIC_CFG 46         /* S: tagYCANProperty */
#define YCAN_REF_APPLY_DYNAMIC_CFG 47   /* S: int32_t */
#define YCAN_REF_DEVICE_COUNTERS 1000   /* G: tagYCANDeviceCounters (the library's own) */

/* ---- the 32 exported functions (ordinal order) ---- */

YCANDeviceHandle YCAN_OpenDevice(uint32_t deviceType, uint32_t deviceIndex, uint32_t localPort);
uint32_t YCAN_CloseDevice(YCANDeviceHandle dev);
uint32_t YCAN_GetDeviceInf(YCANDeviceHandle dev, tagYCAN_DEVICE_INF* info);
YCANChannelHandle YCAN_InitCAN(YCANDeviceHandle dev, uint32_t channel, const void* config);
uint32_t YCAN_StartCAN(YCANChannelHandle chn);
uint32_t YCAN_ResetCAN(YCANChannelHandle chn);
uint32_t YCAN_ClearBuffer(YCANChannelHandle chn);
uint32_t YCAN_ReadChannelErrInfo(YCANChannelHandle chn, tagYCAN_CHANNEL_ERR_INFO* info);
uint32_t YCAN_ReadChannelStatus(YCANChannelHandle chn, tagYCAN_CHANNEL_STATUS* status);
uint32_t YCAN_Transmit(YCANChannelHandle chn, const tagYCANTxFrame* frames, uint32_t count);
uint32_t YCAN_Receive(YCANChannelHandle chn, tagYCANRxFrame* frames, uint32_t count, int32_t waitTime);
uint32_t YCAN_TransmitFD(YCANChannelHandle chn, const tagYCANTxFrameFD* frames, uint32_t count);
uint32_t YCAN_ReceiveFD(YCANChannelHandle chn, tagYCANRxFrameFD* frames, uint32_t count, int32_t waitTime);
uint32_t GetIProperty(void* unused);
uint32_t ReleaseIProperty(void* unused);
uint32_t YCAN_GetReceiveNum(YCANChannelHandle chn, uint8_t type);
uint32_t YCAN_GetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, uint32_t refCode, void* data);
uint32_t YCAN_SetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, uint32_t refCode, void* data);
YCANChannelHandle YCAN_InitLIN(YCANDeviceHandle dev, uint32_t linChannel, const tagYCANLinInit* config);
uint32_t YCAN_StartLIN(YCANChannelHandle chn);
uint32_t YCAN_ResetLIN(YCANChannelHandle chn);
uint32_t YCAN_TransmitLIN(YCANChannelHandle chn, const tagYCANLinMsg* msgs, uint32_t count);
uint32_t YCAN_GetLINReceiveNum(YCANChannelHandle chn);
uint32_t YCAN_ReceiveLIN(YCANChannelHandle chn, tagYCANLinMsg* msgs, uint32_t count, int32_t waitTime);
uint32_t YCAN_SetLINSlaveMsg(void* unused);
uint32_t YCAN_ClearLINSlaveMsg(void* unused);
uint32_t YCAN_TransmitData(YCANDeviceHandle dev, const tagYCANDataObj* objects, uint32_t count);
uint32_t YCAN_ReceiveData(YCANDeviceHandle dev, tagYCANDataObj* objects, uint32_t count, int32_t waitTime);
uint32_t YCAN_UDS_Request(YCANDeviceHandle dev, const tagYCANUdsRequest* request, tagYCANUdsResponse* response,
                          uint8_t* dataBuffer, uint32_t dataBufferSize);
uint32_t YCAN_UDS_Control(YCANDeviceHandle dev, const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response);
uint32_t YCAN_SetLINSubscribe(YCANChannelHandle chn, const tagYCANLinSubscribe* entries, uint32_t count);
uint32_t YCAN_SetLINPublish(YCANChannelHandle chn, const tagYCANLinPublish* entries, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* TERNLINK_H */
