// Error frames: frame items with the error flag whose data bytes carry an error code,
// sub-codes and the controller's two error counters.
//   byte 0 code (0xE1-0xE7 or 0xFF), 1 bus-error detail, 2 sub-code, 3 rx counter,
//   4 tx counter; bytes at or beyond len read as 0.
#include <cstring>

#include "log/log.h"
#include "protocol/packet_util.h"

namespace ternlink {

namespace {

// The part of either frame item an error conversion reads.
struct ErrorFrame {
    // ReadErrorFrame fills this struct by position, so the order of the fields here must match the
    // order of its initializer list.
    uint64_t timestamp;
    uint8_t channel;
    uint8_t code, detail, subCode, rxErr, txErr;
};

// Serves both frame item types, which differ in the size of their data. Returns false and leaves
// out untouched when the error flag is clear or data is null, so callers can test the result
// before converting.
template <typename Item>
bool ReadErrorFrame(const Item& item, const uint8_t* data, ErrorFrame& out) {
    if ((item.flags & CAN_FLAG_ERROR) == 0 || data == nullptr) {
        return false;
    }
    // The length test comes before the read, so a short frame needs no more data than it declares.
    // With len 3, the code, detail and sub-code are read and both counters become 0.
    auto byteAt = [&](uint8_t i) -> uint8_t { return i < item.len ? data[i] : 0; };
    out = ErrorFrame{item.timestamp, item.channel, byteAt(0), byteAt(1), byteAt(2), byteAt(3), byteAt(4)};
    return true;
}

// errType and errSubType of a data object for code 0xE1, by its bus-error detail.
struct BusErrorKind {
    // Compared as a whole value, not as a bit mask: a detail of 0x03 matches neither 0x01 nor 0x02
    // and counts as unknown.
    uint8_t detail;
    uint8_t errType;
    uint8_t errSubType;
};

// The channel error record by error code; for 0xE1 by its bus-error detail.
struct ErrInfoRow {
    uint8_t key;  // code, or detail for the 0xE1 rows
    uint32_t errCode;
    uint8_t errDetail;
    bool withChannel;  // errDetail is ORed with the channel's low five bits
};

// clang-format off
constexpr ErrInfoRow kBusErrorOther = {0, YCAN_ERR_CODE_BUS_OTHER, 0x00, false};
// generated from facts/device_errors.txt and facts/device_error_codes.txt by scripts/facts.py: device errors
constexpr ErrInfoRow kBusErrorRows[] = {  // code 0xE1, by detail
    {0x01, YCAN_ERR_CODE_BUS, 0x00, false},
    {0x02, YCAN_ERR_CODE_BUS, 0xC0, true},
    {0x04, YCAN_ERR_CODE_BUS, 0xC8, false},
    {0x08, YCAN_ERR_CODE_BUS, 0x40, false},
    {0x10, YCAN_ERR_CODE_BUS, 0x80, false},
    {0x20, YCAN_ERR_CODE_BUS, 0xDC, false},
    {0x40, YCAN_ERR_CODE_CONTROLLER, 0x00, false},
    {0x80, YCAN_ERR_CODE_CONTROLLER, 0x00, false},
};
// 0xE1 has no row because ClassifyErrInfo looks it up by detail instead. 0xE7 has none either, so
// it is reported as its own number.
constexpr ErrInfoRow kErrorCodeRows[] = {  // by code
    {0xE2, YCAN_ERR_CODE_STATE, 0x00, false},
    {0xE3, YCAN_ERR_CODE_BUS, 0xD6, false},
    {0xE4, YCAN_ERR_CODE_BUS_OFF, 0x00, false},
    {0xE5, YCAN_ERR_CODE_BUS, 0xDC, false},
    {0xE6, YCAN_ERR_CODE_NONE, 0x00, false},
    {0xFF, YCAN_ERR_CODE_BUS, 0xC0, false},
};
// Must stay in step with kBusErrorRows: both tables are keyed by the same eight details, but feed
// different public records.
constexpr BusErrorKind kBusErrorKinds[] = {
    {0x01, YCAN_ERR_TYPE_BUS, 1},
    {0x02, YCAN_ERR_TYPE_BUS, 2},
    {0x04, YCAN_ERR_TYPE_BUS, 3},
    {0x08, YCAN_ERR_TYPE_BUS, 4},
    {0x10, YCAN_ERR_TYPE_BUS, 5},
    {0x20, YCAN_ERR_TYPE_BUS, 6},
    {0x40, YCAN_ERR_TYPE_CONTROLLER, 2},
    {0x80, YCAN_ERR_TYPE_CONTROLLER, 2},
};
// end of generated device errors
// clang-format on

template <size_t N>
const ErrInfoRow* FindRow(const ErrInfoRow (&rows)[N], uint8_t key) {
    for (const ErrInfoRow& row : rows) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

// Maps the device's code to the pair of values in the channel error record. A 0xE1 with an
// unlisted detail gets the kBusErrorOther row, while other codes without a row pass through
// unchanged.
void ClassifyErrInfo(const ErrorFrame& e, uint32_t& errCode, uint8_t& errDetail) {
    const ErrInfoRow* row = nullptr;
    if (e.code == 0xE1) {
        row = FindRow(kBusErrorRows, e.detail);
        if (row == nullptr) {
            row = &kBusErrorOther;
        }
    } else {
        row = FindRow(kErrorCodeRows, e.code);
    }
    if (row == nullptr) {  // any other code stands for itself
        errCode = e.code;
        errDetail = 0;
        return;
    }
    errCode = row->errCode;
    // For detail 0x02 on channel 3 this gives 0xC0 | 0x03 = 0xC3. The mask keeps the channel from
    // touching the upper three bits, so channel 35 gives 0xC3 as well.
    errDetail = row->withChannel ? static_cast<uint8_t>(row->errDetail | (e.channel & 0x1F)) : row->errDetail;
}

// Always returns true, so the public wrappers can chain it after ReadErrorFrame and the result
// depends on that check alone.
bool ToErrInfo(const ErrorFrame& e, tagYCAN_CHANNEL_ERR_INFO& out) {
    std::memset(&out, 0, sizeof out);
    uint32_t errCode = 0;
    uint8_t errDetail = 0;
    ClassifyErrInfo(e, errCode, errDetail);
    out.errorCode = errCode;
    out.errorDetail = errDetail;
    out.rxErrorCount = e.rxErr;
    out.txErrorCount = e.txErr;
    // An error frame with code 0 is logged but still delivered, with its counters filled in.
    if (errCode == 0) {
        TL_LOG("%s [ERR] CPacketUtil::CANErrorData2YcanErrInfo<%d> : Error Flag with err code = 0, data[0]=0x%02X\n",
               e.code);
    }
    return true;
}

const BusErrorKind* FindBusErrorKind(uint8_t detail) {
    for (const BusErrorKind& kind : kBusErrorKinds) {
        if (kind.detail == detail) {
            return &kind;
        }
    }
    return nullptr;
}

// Builds the data object in two steps: the switch picks type, sub-type and node state, then the
// payload is written once at the end. Unknown codes are logged and still produce an object, so the
// result is always true.
bool ToErrObject(const ErrorFrame& e, tagYCANDataObj& out) {
    std::memset(&out, 0, sizeof out);
    out.dataType = YCAN_DATA_CAN_ERROR;
    out.channel = e.channel;
    uint8_t errType = YCAN_ERR_TYPE_NONE;
    uint8_t errSubType = 0;
    uint8_t nodeState = 0;
    // Working copies, because a bus-off state overrides both counters below while the log at the
    // end still prints the values received.
    uint8_t rxErr = e.rxErr;
    uint8_t txErr = e.txErr;
    switch (e.code) {
        case 0x00:
            break;
        case 0xE1:
            errType = YCAN_ERR_TYPE_BUS;
            errSubType = 8;
            // Only 0xE1 derives a node state from the counters; for the other codes it stays 0.
            nodeState = CPacketUtil::GetNodeState(txErr, rxErr);
            // GetNodeState reports bus-off when either counter is 255, and then both are reported
            // as 255. A frame with tx 255 and rx 10 comes out as 255 and 255.
            if (nodeState == YCAN_NODE_BUS_OFF) {
                rxErr = 0xFF;
                txErr = 0xFF;
            }
            if (const BusErrorKind* kind = FindBusErrorKind(e.detail)) {
                errType = kind->errType;
                errSubType = kind->errSubType;
            } else {
                TL_LOG(
                    "%s [ERR] CPacketUtil::CANErrorData2YCANDataObj<%d> : ErrCode:0xE1,sub:0x%02X, unkown bus "
                    "errcode, will be ignored\n",
                    e.detail);
                // Drops the bus type set above, which also triggers the log after the switch. The
                // sub-type keeps its 8.
                errType = YCAN_ERR_TYPE_NONE;
            }
            break;
        case 0xE2:
        case 0xE3:
            errType = YCAN_ERR_TYPE_BUS;
            errSubType = 8;
            break;
        case 0xE4:
            TL_LOG("%s [ERR] CPacketUtil::CANErrorData2YCANDataObj<%d> : ErrCode:0xE4, NodeState:BusOff\n");
            errType = YCAN_ERR_TYPE_BUS;
            errSubType = 8;
            break;
        case 0xE5:
            errType = YCAN_ERR_TYPE_BUS;
            errSubType = 6;
            break;
        case 0xE6:
            errType = YCAN_ERR_TYPE_CONTROLLER;
            // Sub-codes 1 to 3 carry over as they are, and 4 and 5 share sub-type 4. Anything else
            // leaves sub-type 0 under the controller type.
            if (e.subCode >= 1 && e.subCode <= 3) {
                errSubType = e.subCode;
            } else if (e.subCode == 4 || e.subCode == 5) {
                errSubType = 4;
            } else {
                TL_LOG(
                    "%s [ERR] CPacketUtil::CANErrorData2YCANDataObj<%d> : ErrCode:0xE6, Controler Error, unkown "
                    "sub code:0x%02X , will be ignored\n",
                    e.subCode);
            }
            break;
        case 0xE7:
            errType = YCAN_ERR_TYPE_DEVICE;
            if (e.subCode == 1 || e.subCode == 2) {
                errSubType = e.subCode;
            } else {
                TL_LOG(
                    "%s [ERR] CPacketUtil::CANErrorData2YCANDataObj<%d> : ErrCode:0xE7, Device Error, unkown sub "
                    "code:0x%02X , will be ignored\n",
                    e.subCode);
            }
            break;
        default:
            TL_LOG("%s [ERR] CPacketUtil::CANErrorData2YCANDataObj<%d> : Unkown ErrCode:0x%02X, will be ignored\n",
                   e.code);
            break;
    }
    // Reached with no type for code 0x00, for unlisted codes and for 0xE1 with an unlisted detail.
    if (errType == YCAN_ERR_TYPE_NONE) {
        TL_LOG(
            "%s [ERR] CPacketUtil::CANErrorData2YCANDataObj<%d> : Error Frame Generate invalid ErrData.errType = 0, "
            "data[0...2]=0x%02X 0x%02X 0x%02X RxErr:%d TxErr:%d\n",
            e.code, e.detail, e.subCode, e.rxErr, e.txErr);
    }
    out.payload.err.timestamp = e.timestamp;
    out.payload.err.errorType = errType;
    out.payload.err.errorSubType = errSubType;
    out.payload.err.nodeState = nodeState;
    out.payload.err.rxErrorCount = rxErr;
    out.payload.err.txErrorCount = txErr;
    return true;
}

}  // namespace

bool CPacketUtil::CANErrorData2YcanErrInfo(const _tagPacketDataCAN& item, const uint8_t* data,
                                           tagYCAN_CHANNEL_ERR_INFO& out) {
    ErrorFrame e{};
    // The short circuit matters: conversion clears out first, so a frame that is not an error
    // frame leaves the caller's record as it was.
    return ReadErrorFrame(item, data, e) && ToErrInfo(e, out);
}

bool CPacketUtil::CANErrorData2YcanErrInfo(const _tagPacketDataCANFD& item, const uint8_t* data,
                                           tagYCAN_CHANNEL_ERR_INFO& out) {
    ErrorFrame e{};
    return ReadErrorFrame(item, data, e) && ToErrInfo(e, out);
}

bool CPacketUtil::CANErrorData2YCANDataObj(const _tagPacketDataCAN& item, const uint8_t* data, tagYCANDataObj& out) {
    ErrorFrame e{};
    // Reached from ToDataObj for classic items with the error flag, with the item's own bytes as
    // data.
    return ReadErrorFrame(item, data, e) && ToErrObject(e, out);
}

bool CPacketUtil::CANErrorData2YCANDataObj(const _tagPacketDataCANFD& item, const uint8_t* data, tagYCANDataObj& out) {
    ErrorFrame e{};
    return ReadErrorFrame(item, data, e) && ToErrObject(e, out);
}

// Both counters weigh equally, and the worse one decides. For example, 96 and 0 is active, 97 and
// 0 is warning, 128 and 0 is passive, and 255 and 0 is bus-off.
uint8_t CPacketUtil::GetNodeState(uint8_t txErr, uint8_t rxErr) {
    if (txErr <= 127 && rxErr <= 127) {
        return (txErr > 96 || rxErr > 96) ? YCAN_NODE_WARNING : YCAN_NODE_ACTIVE;
    }
    // At least one counter is above 127 here. A byte cannot exceed 255, so bus-off means a counter
    // at its maximum.
    return (txErr >= 255 || rxErr >= 255) ? YCAN_NODE_BUS_OFF : YCAN_NODE_PASSIVE;
}

}  // namespace ternlink
