/*
 * TERNLINK: access to CAN, CAN FD and LIN interface devices over Ethernet and Wi-Fi.
 *
 * Conventions of this interface:
 *  1. Every failure is the result 0. Truth-valued calls return exactly 1 on success,
 *     counting calls return the count. There are no error codes; causes go to the
 *     debugger output (on Linux set TERNLINK_LOG=stderr, or to a file path, to see it).
 *  2. Counts are numbers of records, never bytes.
 *  3. The caller owns every record and buffer it passes; the library reads or writes
 *     them only during the call and keeps no pointer to them.
 *  4. Handles are plain numbers: bits 16-31 device type, bits 8-15 device index,
 *     bits 0-7 channel index (0 in a device handle). 0 is the invalid handle.
 *  5. A handle addresses a device only while it is open; every call looks it up again.
 *  6. Records are little-endian and byte-packed; sizes and offsets are fixed.
 *  7. Every call may be made from any thread, also concurrently for one device.
 *  8. Wait times are milliseconds: 0 does not wait, -1 waits without limit.
 *  9. Time stamps of received items are the device's 64-bit values, passed through
 *     unscaled; time stamps the library writes itself are microseconds.
 * 10. Calls that talk to the device (requests) block the caller until the device
 *     answers or 1500 ms pass; a TCP connect gives up after 3 s.
 *
 * The transport is chosen by the model number (YCAN_MODEL_*): *_TCP models are
 * reached as a TCP client, or as a TCP server with YCAN_REF_WORK_MODE set to
 * YCAN_WORK_MODE_SERVER; *_UDP models by UDP datagrams (to a multicast group when the
 * destination address is one).
 *
 * Usable from C99 and C++.
 */
#ifndef TERNLINK_H
#define TERNLINK_H

#include <stddef.h>
#include <stdint.h>

#include "ternlink_version.h" /* TERNLINK_VERSION_MAJOR, _MINOR, _PATCH, TERNLINK_VERSION */

#ifdef __cplusplus
extern "C" {
#endif

typedef uintptr_t YCANDeviceHandle;
typedef uintptr_t YCANChannelHandle;

/* ---- device models: the deviceType of YCAN_OpenDevice ----
 * Each comment gives the transport and the CAN (and LIN) channel counts. A type not
 * listed still opens, as a TCP device with 2 CAN and 4 LIN channels. */
/* clang-format off */
/* generated from facts/models.txt by scripts/facts.py: models */
#define YCAN_MODEL_TERNLINK_A2_TCP 48   /* TCP, 2 CAN */
#define YCAN_MODEL_TERNLINK_A2_UDP 49   /* UDP, 2 CAN */
#define YCAN_MODEL_TERNAIR_A1_TCP 50    /* TCP, 1 CAN */
#define YCAN_MODEL_TERNAIR_A1_UDP 51    /* UDP, 1 CAN */
#define YCAN_MODEL_TERNLINK_A4_TCP 52   /* TCP, 4 CAN */
#define YCAN_MODEL_TERNLINK_A4_UDP 53   /* UDP, 4 CAN */
#define YCAN_MODEL_TERNLINK_M1_TCP 55   /* TCP, 1 CAN */
#define YCAN_MODEL_TERNLINK_M1_UDP 56   /* UDP, 1 CAN */
#define YCAN_MODEL_TERNLINK_A8_TCP 57   /* TCP, 8 CAN */
#define YCAN_MODEL_TERNLINK_A8_UDP 58   /* UDP, 8 CAN */
#define YCAN_MODEL_TERNBOX_B4_TCP 64    /* TCP, 4 CAN, 4 LIN */
#define YCAN_MODEL_TERNBOX_B4_UDP 65    /* UDP, 4 CAN, 4 LIN */
#define YCAN_MODEL_TERNAIR_A2_TCP 66    /* TCP, 2 CAN */
#define YCAN_MODEL_TERNAIR_A2_UDP 67    /* UDP, 2 CAN */
#define YCAN_MODEL_TERNBOX_B8_TCP 68    /* TCP, 8 CAN, 4 LIN */
#define YCAN_MODEL_TERNBOX_B8_UDP 69    /* UDP, 8 CAN, 4 LIN */
#define YCAN_MODEL_TERNBOX_B8W_TCP 70   /* TCP, 8 CAN, 4 LIN */
#define YCAN_MODEL_TERNBOX_B8W_UDP 71   /* UDP, 8 CAN, 4 LIN */
#define YCAN_MODEL_TERNBOX_B6W_TCP 72   /* TCP, 6 CAN */
#define YCAN_MODEL_TERNBOX_B6W_UDP 73   /* UDP, 6 CAN */
#define YCAN_MODEL_TERNBOX_CHAIN_TCP 74 /* TCP, 30 CAN */
#define YCAN_MODEL_TERNBOX_CHAIN_UDP 75 /* UDP, 30 CAN */
/* end of generated models */
/* clang-format on */

/* Wait times of the receive calls and of tagYCANGpsRead, in milliseconds. */
#define YCAN_WAIT_NONE 0
#define YCAN_WAIT_INFINITE (-1)

/* The id word of tagYCANFrame and tagYCANFrameFD. */
#define YCAN_ID_MASK 0x1FFFFFFFu     /* the identifier, 11 or 29 bits */
#define YCAN_ID_MASK_STD 0x000007FFu /* an 11-bit identifier */
#define YCAN_ID_ERROR 0x20000000u    /* an error frame (receive) */
#define YCAN_ID_REMOTE 0x40000000u   /* a remote frame */
#define YCAN_ID_EXTENDED 0x80000000u /* a 29-bit identifier */

/* The flags byte of tagYCANFrame and tagYCANFrameFD. */
#define YCAN_FRAME_BRS 0x01u       /* CAN FD: bit-rate switch */
#define YCAN_FRAME_ESI 0x02u       /* CAN FD, receive: error-state indicator */
#define YCAN_FRAME_ECHO 0x20u      /* transmit: ask for an echo; receive: an echo */
#define YCAN_FRAME_DELAY_RAW 0x40u /* transmit: delay is in device units, sent as is */
#define YCAN_FRAME_DELAYED 0x80u   /* transmit: delayed send, sent with delay x 10 */

/* The transmitType of the transmit records: only these bits go to the device. */
#define YCAN_TX_TYPE_MASK 0x3u

/* The frameFlags of tagYCANDataObjCAN. */
#define YCAN_OBJ_FD 0x001u           /* the frame is CAN FD */
#define YCAN_OBJ_DELAY_MASK 0x00Cu   /* transmit: delay mode, the delay in timestamp */
#define YCAN_OBJ_DELAY_NONE 0x000u   /*   send at once */
#define YCAN_OBJ_DELAY_X10 0x004u    /*   delayed, sent as delay x 10 */
#define YCAN_OBJ_DELAY_RAW 0x008u    /*   delayed, delay sent as given */
#define YCAN_OBJ_TX_TYPE_MASK 0x030u /* transmit: transmit type */
#define YCAN_OBJ_TX_TYPE_SHIFT 4
#define YCAN_OBJ_ECHO_REQUEST 0x100u /* transmit: ask for an echo */
#define YCAN_OBJ_ECHO 0x200u         /* receive: the echo of an own transmission */

/* gpsFlags of tagYCANDataObjGPS (receive). */
#define YCAN_OBJ_GPS_TIME_VALID 0x01u
#define YCAN_OBJ_GPS_COORD_FLAG 0x02u /* bit 31 of both raw coordinates */
#define YCAN_OBJ_GPS_HEIGHT_FLAG 0x04u
#define YCAN_OBJ_GPS_SPEED_FLAG 0x08u
#define YCAN_OBJ_GPS_COURSE_FLAG 0x10u

/* gpsFlags of tagYCANGpsData (an order that differs from the data object's). */
#define YCAN_GPS_TIME_VALID 0x01u
#define YCAN_GPS_COORD2_FLAG 0x02u
#define YCAN_GPS_SPEED_FLAG 0x04u
#define YCAN_GPS_COURSE_FLAG 0x08u
#define YCAN_GPS_HEIGHT_FLAG 0x10u

/* errorCode of tagYCAN_CHANNEL_ERR_INFO (other device codes are passed as they came). */
/* clang-format off */
/* generated from facts/errors.txt by scripts/facts.py: error codes */
#define YCAN_ERR_CODE_NONE 0x00u       /* no error was waiting */
#define YCAN_ERR_CODE_CONTROLLER 0x01u /* controller error (bus-error detail 0x40, 0x80) */
#define YCAN_ERR_CODE_STATE 0x02u      /* error-state change (device code 0xE2) */
#define YCAN_ERR_CODE_BUS 0x04u        /* bus error; errorDetail tells which */
#define YCAN_ERR_CODE_BUS_OTHER 0x10u  /* bus error of an unlisted detail */
#define YCAN_ERR_CODE_BUS_OFF 0x20u    /* the controller went bus-off */
/* end of generated error codes */
/* clang-format on */

/* errorType of tagYCANDataObjErr. */
/* clang-format off */
/* generated from facts/errors.txt by scripts/facts.py: error types */
#define YCAN_ERR_TYPE_NONE 0
#define YCAN_ERR_TYPE_BUS 1
#define YCAN_ERR_TYPE_CONTROLLER 2
#define YCAN_ERR_TYPE_DEVICE 3
/* end of generated error types */
/* clang-format on */

/* nodeState of tagYCANDataObjErr. */
/* clang-format off */
/* generated from facts/errors.txt by scripts/facts.py: node states */
#define YCAN_NODE_ACTIVE 1
#define YCAN_NODE_WARNING 2
#define YCAN_NODE_PASSIVE 3
#define YCAN_NODE_BUS_OFF 4
/* end of generated node states */
/* clang-format on */

/* linType of tagYCANLinMsg. */
#define YCAN_LIN_TYPE_DATA 0
#define YCAN_LIN_TYPE_ERROR 1

/* The type argument of YCAN_GetReceiveNum. */
#define YCAN_RECV_CAN 0    /* the channel's classic frames */
#define YCAN_RECV_CANFD 1  /* the channel's CAN FD frames */
#define YCAN_RECV_MERGED 2 /* the device's merged data objects (any channel) */

/* Values of YCAN_REF_WORK_MODE. */
#define YCAN_WORK_MODE_CLIENT 0
#define YCAN_WORK_MODE_SERVER 1

/* Channel limits: CAN channels a device record can describe, channels reachable by
 * dynamic configuration, LIN channels, auto-send entries per channel. */
#define YCAN_MAX_CAN_CHANNELS 32
#define YCAN_MAX_CFG_CHANNELS 8
#define YCAN_MAX_LIN_CHANNELS 4
#define YCAN_MAX_AUTO_SEND 32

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

/* dataType of tagYCANDataObj. */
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
    /* Frame packets (CAN, CAN FD) with a damaged payload; the last two are counted
     * alike for a compressed payload (once inflated) and a plain one. */
    uint64_t inflateFailures;     /* compressed, and did not decompress: dropped */
    uint64_t noWholeFramePackets; /* shorter than one frame: dropped */
    uint64_t partialFramePackets; /* ending inside a frame: the whole frames filed, the rest dropped */
    uint64_t reserved[5];
    tagYCANChannelCounters channels[32];
} tagYCANDeviceCounters;

#pragma pack(pop)

/* ---- reference codes of YCAN_SetReference (S) and YCAN_GetReference (G) ----
 * Each comment gives the type data points to, per direction; "not read" codes accept
 * any pointer but a null one. Codes 0-10 change a stored setting that takes effect at
 * the next start (the first YCAN_StartCAN/YCAN_StartLIN after open or after the last
 * channel was reset). Codes marked "request" ask the device and block for up to
 * 1500 ms. A code the table lacks fails with 0. */
/* clang-format off */
/* generated from facts/reference_codes.txt by scripts/facts.py: reference codes */
#define YCAN_REF_DEST_IP 0               /* S: text (dotted IPv4 of 15 characters at most, or empty); G: char[16] with the NUL */
#define YCAN_REF_DEST_PORT 1             /* S: uint16_t; G: uint32_t (widths differ) */
#define YCAN_REF_SRC_PORT 2              /* S: uint16_t; G: uint32_t; local port to bind (server, UDP) */
#define YCAN_REF_WORK_MODE 4             /* S, G: uint32_t; YCAN_WORK_MODE_SERVER or _CLIENT */
#define YCAN_REF_CLIENT_COUNT 5          /* G: uint32_t; clients connected to the TCP server */
#define YCAN_REF_CLIENT_INFO 6           /* G: tagYCANClientInfo; index in, the rest out */
#define YCAN_REF_CLOSE_CLIENT 7          /* S: tagYCANClientInfo; handle of the client to drop */
#define YCAN_REF_NOTHING 9               /* S, G: not read */
#define YCAN_REF_MULTICAST_LOOPBACK 10   /* S, G: uint32_t; UDP multicast loopback */
#define YCAN_REF_SEND_AUTO_SEND 11       /* S: tagYCANAutoSend; sent at once; channel checked */
#define YCAN_REF_SEND_AUTO_SEND_FD 12    /* S: tagYCANAutoSendFD; sent at once; channel checked */
#define YCAN_REF_VERIFY_DEVICE 20        /* S, G: 32-byte block (16 in, 16 out); request */
#define YCAN_REF_ADD_AUTO_SEND 21        /* S: tagYCANAutoSend; stored in the channel's list */
#define YCAN_REF_ADD_AUTO_SEND_FD 22     /* S: tagYCANAutoSendFD; stored in the channel's list */
#define YCAN_REF_APPLY_AUTO_SEND 23      /* S: not read; the channel's list sent to the device */
#define YCAN_REF_CLEAR_AUTO_SEND 24      /* S: not read; the list sent disabled, then emptied */
#define YCAN_REF_DEVICE_TIME 25          /* S: uint64_t; time value sent to the device */
#define YCAN_REF_SET_TX_ECHO_ALL 26      /* S: uint32_t; non-zero: answer every frame with an echo */
#define YCAN_REF_CODE_27 27              /* G: record with a uint32_t at offset 8; always fails */
#define YCAN_REF_BUS_USAGE 28            /* G: tagYCANBusUsage; the channel's last report, once */
#define YCAN_REF_CHANNEL_REMAIN 29       /* G: uint32_t; request */
#define YCAN_REF_CHANNEL_COMMAND 30      /* S: not read; request */
#define YCAN_REF_AUTO_SEND_COUNT 31      /* G: uint32_t; CAN entries read back; request */
#define YCAN_REF_AUTO_SEND_RECORDS 32    /* G: tagYCANAutoSend[count of code 31] */
#define YCAN_REF_AUTO_SEND_COUNT_FD 33   /* G: uint32_t; CAN FD entries read back; request */
#define YCAN_REF_AUTO_SEND_RECORDS_FD 34 /* G: tagYCANAutoSendFD[count of code 33] */
#define YCAN_REF_STATE_TEXT_1 35         /* G: tagYCANTextBuffer; request */
#define YCAN_REF_STATE_TEXT_2 36         /* G: tagYCANTextBuffer; request */
#define YCAN_REF_STATE_TEXT_3 37         /* G: tagYCANTextBuffer; request */
#define YCAN_REF_STATE_TEXT_4 38         /* G: tagYCANTextBuffer; request */
#define YCAN_REF_GPS_COUNT 39            /* G: uint32_t; GPS items waiting */
#define YCAN_REF_GPS_READ 40             /* G: tagYCANGpsRead; waits up to its waitTime */
#define YCAN_REF_LIN_SIZE 41             /* G: uint32_t; channel is the LIN channel; request */
#define YCAN_REF_LIN_REMAIN 42           /* G: uint32_t; channel is the LIN channel; request */
#define YCAN_REF_SET_RECV_MERGE 43       /* S: uint32_t; non-zero: everything to YCAN_ReceiveData */
#define YCAN_REF_GET_RECV_MERGE 44       /* G: uint32_t; 0 or 1 */
#define YCAN_REF_GET_TX_ECHO_ALL 45      /* G: uint32_t; 0 or 1 */
#define YCAN_REF_DYNAMIC_CFG 46          /* S: tagYCANProperty; one YCAN_CFG_* setting stored */
#define YCAN_REF_APPLY_DYNAMIC_CFG 47    /* S: int32_t (the flag); stored settings sent; request */
#define YCAN_REF_DEVICE_COUNTERS 1000    /* G: tagYCANDeviceCounters (the library's own) */
/* end of generated reference codes */
/* clang-format on */

/* ---- dynamic configuration keys (YCAN_REF_DYNAMIC_CFG) ----
 * A key names the channel, "CAN0" to "CAN7", followed by one suffix, for example
 * "CAN0" YCAN_CFG_NOMINAL_BAUD (that is "CAN0_NOMINALBAUD"); the value is decimal
 * text. Keys are case-sensitive. YCAN_REF_APPLY_DYNAMIC_CFG sends what was stored. */
#define YCAN_CFG_DEVNAME "DEVNAME" /* the device name, any text */
#define YCAN_CFG_ENABLE "_ENABLE"  /* 0 or 1 */
#define YCAN_CFG_TYPE "_TYPE"
#define YCAN_CFG_MODE "_MODE"
#define YCAN_CFG_CLK "_CLK"
#define YCAN_CFG_TX_ATTEMPTS "_TXATTEMPTS"
#define YCAN_CFG_NOMINAL_BAUD "_NOMINALBAUD" /* one of YCAN_NOMINAL_BAUD_* */
#define YCAN_CFG_DATA_BAUD "_DATABAUD"       /* one of YCAN_DATA_BAUD_* */
#define YCAN_CFG_USE_RES "_USERES"           /* termination resistor, 0 or 1 */
#define YCAN_CFG_SND_INTERVAL "_SNDCFG_INTERVAL"
#define YCAN_CFG_SND_BUFSIZE "_SNDCFG_BUFSIZE"
#define YCAN_CFG_SND_BUFMODE "_SNDCFG_BUFMODE"
#define YCAN_CFG_BUSRATIO_ENABLE "_BUSRATIO_ENABLE" /* bus-usage reports, 0 or 1 */
#define YCAN_CFG_BUSRATIO_PERIOD "_BUSRATIO_PERIOD"

/* Accepted nominal (arbitration) bit rates, bit/s. */
/* clang-format off */
/* generated from facts/bit_rates.txt by scripts/facts.py: nominal bit rates */
#define YCAN_NOMINAL_BAUD_1M 1000000
#define YCAN_NOMINAL_BAUD_800K 800000
#define YCAN_NOMINAL_BAUD_500K 500000
#define YCAN_NOMINAL_BAUD_250K 250000
#define YCAN_NOMINAL_BAUD_125K 125000
#define YCAN_NOMINAL_BAUD_100K 100000
#define YCAN_NOMINAL_BAUD_50K 50000
/* end of generated nominal bit rates */
/* clang-format on */

/* Accepted CAN FD data bit rates, bit/s. */
/* clang-format off */
/* generated from facts/bit_rates.txt by scripts/facts.py: data bit rates */
#define YCAN_DATA_BAUD_5M 5000000
#define YCAN_DATA_BAUD_4M 4000000
#define YCAN_DATA_BAUD_2M 2000000
#define YCAN_DATA_BAUD_1M 1000000
#define YCAN_DATA_BAUD_800K 800000
#define YCAN_DATA_BAUD_500K 500000
#define YCAN_DATA_BAUD_250K 250000
#define YCAN_DATA_BAUD_125K 125000
#define YCAN_DATA_BAUD_100K 100000
/* end of generated data bit rates */
/* clang-format on */

/* ---- the 32 exported functions (ordinal order) ----
 * "dev" is a device handle, "chn" a channel handle; 0 results are failures whose
 * cause goes to the log (see the README). Calls marked "request" wait up to 1500 ms
 * for the device's answer. */

/* A device handle (type << 16 | (index & 0xFF) << 8), or 0. The same handle for a device
 * already open; localPort is its initial YCAN_REF_SRC_PORT. Does not block. */
YCANDeviceHandle YCAN_OpenDevice(uint32_t deviceType, uint32_t deviceIndex, uint32_t localPort);
/* 1 if the device was open. Stops a running device first (disconnects, joins its threads). */
uint32_t YCAN_CloseDevice(YCANDeviceHandle dev);
/* 1 and *info filled from the cached record; asks the device first (request) while it
 * has not answered since the start. */
uint32_t YCAN_GetDeviceInf(YCANDeviceHandle dev, tagYCAN_DEVICE_INF* info);
/* The channel handle (dev with channel in its low byte), or 0 if dev is not open. config
 * is not read: configure channels with YCAN_REF_DYNAMIC_CFG. Does not block. */
YCANChannelHandle YCAN_InitCAN(YCANDeviceHandle dev, uint32_t channel, const void* config);
/* 1 when started. The first start connects (TCP: up to 3 s), binds or listens, then
 * asks the device for its information (request). */
uint32_t YCAN_StartCAN(YCANChannelHandle chn);
/* 1 when stopped; resetting the last started channel disconnects and clears the queues. */
uint32_t YCAN_ResetCAN(YCANChannelHandle chn);
/* 1 if the device is open; empties the channel's receive and error queues. */
uint32_t YCAN_ClearBuffer(YCANChannelHandle chn);
/* 1 and the oldest waiting error (all 0 when none) in *info. Does not block. */
uint32_t YCAN_ReadChannelErrInfo(YCANChannelHandle chn, tagYCAN_CHANNEL_ERR_INFO* info);
/* 1 and the error counters of the channel's last error frame. Does not block. */
uint32_t YCAN_ReadChannelStatus(YCANChannelHandle chn, tagYCAN_CHANNEL_STATUS* status);
/* Frames sent (0-count), packed 60 to a packet and handed to the socket on this thread. */
uint32_t YCAN_Transmit(YCANChannelHandle chn, const tagYCANTxFrame* frames, uint32_t count);
/* Frames read (0-count); waits up to waitTime ms for the first one. */
uint32_t YCAN_Receive(YCANChannelHandle chn, tagYCANRxFrame* frames, uint32_t count, int32_t waitTime);
/* CAN FD frames sent (0-count), 18 to a packet, on this thread. */
uint32_t YCAN_TransmitFD(YCANChannelHandle chn, const tagYCANTxFrameFD* frames, uint32_t count);
/* CAN FD frames read (0-count); waits up to waitTime ms for the first one. */
uint32_t YCAN_ReceiveFD(YCANChannelHandle chn, tagYCANRxFrameFD* frames, uint32_t count, int32_t waitTime);
/* Always 0; kept for compatibility. */
uint32_t GetIProperty(void* unused);
/* Always 0; kept for compatibility. */
uint32_t ReleaseIProperty(void* unused);
/* Items waiting of the given YCAN_RECV_* type. Does not block. */
uint32_t YCAN_GetReceiveNum(YCANChannelHandle chn, uint8_t type);
/* 1 and *data written for a YCAN_REF_* get code; blocks only for request codes. */
uint32_t YCAN_GetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, uint32_t refCode, void* data);
/* 1 when the YCAN_REF_* set code took *data; blocks only for request codes. */
uint32_t YCAN_SetReference(uint32_t deviceType, uint32_t deviceIndex, uint32_t channel, uint32_t refCode, void* data);
/* The LIN channel handle, or 0; stores master, checksum mode and baudRate (bit/s). */
YCANChannelHandle YCAN_InitLIN(YCANDeviceHandle dev, uint32_t linChannel, const tagYCANLinInit* config);
/* 1 when started; starts the device as YCAN_StartCAN does, then sends the LIN setup (request). */
uint32_t YCAN_StartLIN(YCANChannelHandle chn);
/* 1 when stopped; sends the LIN channel disabled (request). */
uint32_t YCAN_ResetLIN(YCANChannelHandle chn);
/* Header requests sent (0-count); only the pid of each record is read. */
uint32_t YCAN_TransmitLIN(YCANChannelHandle chn, const tagYCANLinMsg* msgs, uint32_t count);
/* LIN frames waiting. Does not block. */
uint32_t YCAN_GetLINReceiveNum(YCANChannelHandle chn);
/* LIN frames read (0-count); waits up to waitTime ms for the first one. */
uint32_t YCAN_ReceiveLIN(YCANChannelHandle chn, tagYCANLinMsg* msgs, uint32_t count, int32_t waitTime);
/* Always 0; kept for compatibility. */
uint32_t YCAN_SetLINSlaveMsg(void* unused);
/* Always 0; kept for compatibility. */
uint32_t YCAN_ClearLINSlaveMsg(void* unused);
/* Objects sent (0-count): CAN, CAN FD and LIN objects, on this thread. */
uint32_t YCAN_TransmitData(YCANDeviceHandle dev, const tagYCANDataObj* objects, uint32_t count);
/* Objects read from the merged queue (YCAN_REF_SET_RECV_MERGE); waits up to waitTime ms. */
uint32_t YCAN_ReceiveData(YCANDeviceHandle dev, tagYCANDataObj* objects, uint32_t count, int32_t waitTime);
/* 1 and *response filled, answer data copied when it fits dataBufferSize (bytes); request,
 * then polls the device's status while the exchange runs (up to 200 x 1500 ms). */
uint32_t YCAN_UDS_Request(YCANDeviceHandle dev, const tagYCANUdsRequest* request, tagYCANUdsResponse* response,
                          uint8_t* dataBuffer, uint32_t dataBufferSize);
/* 1 and *response filled; request. */
uint32_t YCAN_UDS_Control(YCANDeviceHandle dev, const tagYCANUdsCtrlRequest* request, tagYCANUdsCtrlResponse* response);
/* Entries sent (0-count) as the LIN channel's subscribe table. */
uint32_t YCAN_SetLINSubscribe(YCANChannelHandle chn, const tagYCANLinSubscribe* entries, uint32_t count);
/* Entries sent (0-count) as the LIN channel's publish table. */
uint32_t YCAN_SetLINPublish(YCANChannelHandle chn, const tagYCANLinPublish* entries, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* TERNLINK_H */
