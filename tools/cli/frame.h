// Frames as the tool shows, reads and writes them: the frame text of the send syntax
// and of log lines ("123#DEADBEEF", "12345678#R", "123##1DEADBEEF"), the columns of
// the default dump view, log lines, channel names ("can0") and receive filters.
// Everything here works on values alone; nothing talks to a device.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ternlink.h"

namespace ternlink::cli {

// What a device reported about an error frame.
struct ErrorReport {
    uint8_t type = 0;  // 1 bus, 2 controller, 3 device, 0 unclassified
    uint8_t subType = 0;
    uint8_t nodeState = 0;  // 1 active, 2 warning, 3 passive, 4 bus-off, 0 not told
    uint8_t rxErrors = 0;
    uint8_t txErrors = 0;
};

// One frame. For an error frame, id holds the error classes and data the details in
// the layout of SocketCAN error frames (see MapErrorReport below).
struct Frame {
    uint8_t channel = 0;
    uint32_t id = 0;  // the identifier bits only (or the error classes)
    bool extended = false;
    bool remote = false;
    bool error = false;
    bool fd = false;
    bool brs = false;        // CAN FD bit-rate switch
    bool esi = false;        // CAN FD error-state indicator (received only)
    bool echo = false;       // received: the echo of a frame this side transmitted
    bool lin = false;        // a LIN frame (lin.h): id is its identifier, error an error report
    uint16_t linErrors = 0;  // a LIN error report: the device's error bits
    uint8_t len = 0;
    std::array<uint8_t, 64> data{};
    uint64_t timestampUs = 0;  // the device's time of the frame
};

bool operator==(const Frame& a, const Frame& b);  // all but timestampUs

// Error classes of the identifier word of an error frame and the bits of its data
// bytes, as linux/can/error.h has them.
inline constexpr uint32_t kErrFlag = YCAN_ID_ERROR;
inline constexpr uint32_t kErrController = 0x004u;   // data byte 1
inline constexpr uint32_t kErrProtocol = 0x008u;     // data bytes 2 and 3
inline constexpr uint32_t kErrTransceiver = 0x010u;  // data byte 4
inline constexpr uint32_t kErrAck = 0x020u;
inline constexpr uint32_t kErrBusOff = 0x040u;
inline constexpr uint32_t kErrBusError = 0x080u;
inline constexpr uint32_t kErrCounters = 0x200u;  // data bytes 6 (tx) and 7 (rx)
inline constexpr uint8_t kCtrlRxWarning = 0x04, kCtrlTxWarning = 0x08, kCtrlRxPassive = 0x10, kCtrlTxPassive = 0x20,
                         kCtrlActive = 0x40;
inline constexpr uint8_t kProtBit = 0x01, kProtForm = 0x02, kProtStuff = 0x04, kProtOverload = 0x20;
inline constexpr uint8_t kProtLocCrcSequence = 0x08, kProtLocAck = 0x19;

// A device error report as a SocketCAN error frame. The classes always hold
// kErrCounters, the counters being known. A bus error sets kErrProtocol | kErrBusError
// with its type and location in data bytes 2 and 3 (an ACK error kErrAck too); a
// controller or device error sets kErrController. A node state of 0 (not told) is taken
// from the counters: warning and passive set kErrController with the bits of the side
// whose counter is the higher one (both when equal) in data byte 1, bus-off sets
// kErrBusOff, and error-active sets kCtrlActive only for a state report (bus error
// sub-type 8), as the bit means "back to error-active". Data byte 5, unused by
// SocketCAN, keeps the device's classification: type in the high nibble, sub-type in
// the low one. The Python package maps reports the same way; both are held to
// tests/vectors/error_frames.txt.
struct SocketCanError {
    uint32_t classes = 0;  // the identifier without the error flag
    std::array<uint8_t, 8> data{};
    std::string text;  // DescribeErrorFrame of the two
};
SocketCanError MapErrorReport(const ErrorReport& report);

// The words of an error frame from its classes and 8 data bytes alone, so that a frame
// read back from a log reads as the one received:
// "bus error: CRC error, error-passive, rx errors 5, tx errors 130".
std::string DescribeErrorFrame(uint32_t classes, const uint8_t* data);

// The identifier word of the public records: the identifier with the extended and
// remote flags.
uint32_t IdWord(const Frame& frame);

// The error frame for a device's report, on channel ch at time t.
Frame ErrorFrame(uint8_t channel, uint64_t timestampUs, const ErrorReport& report);

// The node state an error frame tells, as in ErrorReport: YCAN_NODE_ACTIVE to
// YCAN_NODE_BUS_OFF.
uint8_t ErrorNodeState(const Frame& frame);

// DescribeErrorFrame of an error frame.
std::string DescribeError(const Frame& frame);

// The data lengths a CAN FD frame may have: 0-8, 12, 16, 20, 24, 32, 48, 64.
bool IsFdLength(unsigned len);
// The smallest CAN FD length that holds len bytes.
uint8_t FdLengthAtLeast(unsigned len);

// "can0" to 0; false for anything else, or a number from 32 up.
bool ParseChannelName(std::string_view text, uint8_t* channel);
std::string ChannelName(uint8_t channel);

// The send syntax: <id>#<data>, <id>#R[len], <id>##<flags nibble><data>. An identifier
// of 3 hex digits is a standard one (up to 7FF), of 8 digits an extended one (up to
// 1FFFFFFF). Data bytes are two hex digits each and may be separated by dots. False
// with a message that names the bad part.
bool ParseFrameText(std::string_view text, Frame* frame, std::string* error);

// The frame text of a log line: the inverse of ParseFrameText, error frames included.
std::string FrameText(const Frame& frame);

// A log line: "(1700000000.000100) can0 123#DEADBEEF".
struct LogEntry {
    uint64_t timeUs = 0;  // microseconds of the time stamp
    std::string channelName;
    Frame frame;
};
std::string LogLine(uint64_t timeUs, const Frame& frame);
// False with a message for a line that is not a log line; error frames parse too.
bool ParseLogLine(std::string_view line, LogEntry* entry, std::string* error);

// The default dump columns after the time stamp: "  can0  123   [4]  DE AD BE EF".
// nameWidth right-aligns the channel names; extra adds the RX/TX and B/E marks.
std::string DumpColumns(const Frame& frame, int nameWidth, bool extra);

// Time stamps in the dump view.
enum class TimeFormat { kNone, kAbsolute, kDelta, kZero, kDate };
// "(1700000000.000100)", "(000.000100)" or "(2023-11-14 22:13:20.000100)" in local time.
std::string TimeText(TimeFormat format, uint64_t timeUs);

// A receive filter: <id>:<mask> passes frames with (id & mask) == (filter id & mask),
// <id>~<mask> those where they differ; the words compared carry the extended flag in
// bit 31 (set by 8-digit filter identifiers) and the remote flag in bit 30.
// #<mask> selects the error frames whose classes meet the mask (#0: none).
struct Filter {
    enum class Kind { kMatch, kDiffer, kErrors } kind = Kind::kMatch;
    uint32_t id = 0;
    uint32_t mask = 0;
};
bool ParseFilter(std::string_view text, Filter* filter, std::string* error);

// One channel argument of dump: "can0", "can0,can1", "any", each optionally followed by
// filters: "can0,123:7FF,~400:700". LIN channels ("lin0") are named one by one; "any"
// means every CAN channel.
struct ChannelSelection {
    bool any = false;
    std::vector<uint8_t> channels;
    std::vector<uint8_t> linChannels;
    std::vector<Filter> filters;
};
bool ParseChannelSelection(std::string_view text, ChannelSelection* selection, std::string* error);
// True when the frame is on one of the selection's channels (any: on any CAN channel) and
// passes its filters: a data frame at least one id filter (or there is none), an error
// frame every error-mask filter. A LIN frame passes when its LIN channel is selected.
bool SelectionAccepts(const ChannelSelection& selection, const Frame& frame);

// The data of a generated frame: a 32-bit counter, big-endian, in data bytes 0-3.
void PutSequence(Frame* frame, uint32_t sequence);
bool GetSequence(const Frame& frame, uint32_t* sequence);

}  // namespace ternlink::cli
