/*
 * Converts CAN frames between the in-memory Frame and the texts the tool reads and prints: frame
 * arguments, log lines, dump columns, filters and channel names. Device error reports are first
 * mapped to SocketCAN error classes and data bytes and stored in a Frame, from which the
 * description and node state are later derived, so an error read from a log is described like a
 * live one. The parsers build their result in a local value and hand it over only on success; on
 * failure they return false with a message. The functions share no changing state, only constant
 * tables.
 */
#include "frame.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "lin.h"
#include "numbers.h"
#include "ternlink.h"

namespace ternlink::cli {

namespace {

// Kept in ascending order, because FdLengthAtLeast returns the first entry that is large enough.
constexpr uint8_t kFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Eight digits fill the 32 bits exactly, so the limit keeps the shift from losing leading digits.
// "1F" gives 1, then 1 * 16 + 15 = 31.
bool ParseHex(std::string_view text, uint32_t* value) {
    if (text.empty() || text.size() > 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

std::string Quoted(std::string_view text) { return std::string("'").append(text).append("'"); }

// Hex byte pairs, optionally separated by dots, into data; false with a message.
bool ParseData(std::string_view text, size_t maxBytes, Frame* frame, std::string* error) {
    size_t n = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Dots are skipped between bytes but not inside a pair: "11.22" is two bytes, while "1.12"
        // fails because the first pair would be "1.".
        if (text[i] == '.') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || HexDigit(text[i]) < 0 || HexDigit(text[i + 1]) < 0) {
            *error = "bad data byte " + Quoted(text.substr(i, 2)) + " (two hex digits per byte)";
            return false;
        }
        // Checked before the store, so maxBytes also protects the data array; one byte too many is
        // an error and is not cut off.
        if (n == maxBytes) {
            *error = "more than " + std::to_string(maxBytes) + " data bytes";
            return false;
        }
        frame->data[n++] = static_cast<uint8_t>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1]));
        i += 2;
    }
    frame->len = static_cast<uint8_t>(n);
    return true;
}

void AppendHex(std::string* out, const uint8_t* bytes, size_t n, const char* separator) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) *out += separator;
        *out += kDigits[bytes[i] >> 4];
        *out += kDigits[bytes[i] & 0xF];
    }
}

// The width carries meaning: ParseFrameText tells standard from extended by the digit count.
// Identifier 0x12 is written 012 when standard and 00000012 when extended.
std::string IdText(const Frame& frame) {
    char buf[16];
    if (frame.error) {
        std::snprintf(buf, sizeof buf, "%08X", kErrFlag | frame.id);
    } else if (frame.extended) {
        std::snprintf(buf, sizeof buf, "%08X", frame.id);
    } else {
        std::snprintf(buf, sizeof buf, "%03X", frame.id);
    }
    return buf;
}

constexpr uint8_t kStateReport = 8;  // bus-error sub-type of a state and counter report

// A bus error's sub-type in SocketCAN terms.
struct BusErrorKind {
    // Compared with the report's sub-type in MapErrorReport and with the low half of data byte 5
    // in DescribeErrorFrame.
    uint8_t subType;
    const char* words;
    uint32_t classes;  // beyond kErrProtocol | kErrBusError
    uint8_t type;      // data byte 2
    uint8_t location;  // data byte 3
};
constexpr BusErrorKind kBusErrors[] = {
    {1, "bit error", 0, kProtBit, 0},
    {2, "ACK error", kErrAck, 0, kProtLocAck},
    {3, "CRC error", 0, 0, kProtLocCrcSequence},
    {4, "form error", 0, kProtForm, 0},
    {5, "stuff error", 0, kProtStuff, 0},
    {6, "overload", 0, kProtOverload, 0},
};

// Null means the sub-type has no entry; both callers then fall back to the general form of the
// error.
const BusErrorKind* FindBusError(uint8_t subType) {
    for (const BusErrorKind& k : kBusErrors) {
        if (k.subType == subType) return &k;
    }
    return nullptr;
}

// The node state two error counters mean, as the library reports it.
uint8_t NodeState(uint8_t rx, uint8_t tx) {
    // Both counters up to 96 mean active, and one from 97 to 127 means warning. Beyond that it is
    // passive, unless a counter stands at 255, which means bus off. So rx 10 with tx 128 is
    // passive.
    if (tx <= 127 && rx <= 127) return tx > 96 || rx > 96 ? YCAN_NODE_WARNING : YCAN_NODE_ACTIVE;
    return tx == 255 || rx == 255 ? YCAN_NODE_BUS_OFF : YCAN_NODE_PASSIVE;
}

// The controller-state bits of the side whose counter is the higher one, both when equal.
uint8_t SideBits(const ErrorReport& r, uint8_t rxBit, uint8_t txBit) {
    // With rx 130 and tx 20 only the receive bit is set; with 130 on both sides both comparisons
    // hold and both bits are set.
    return static_cast<uint8_t>((r.rxErrors >= r.txErrors ? rxBit : 0) | (r.txErrors >= r.rxErrors ? txBit : 0));
}

const char* ErrorTypeName(uint8_t type) {
    switch (type) {
        case YCAN_ERR_TYPE_BUS:
            return "bus error";
        case YCAN_ERR_TYPE_CONTROLLER:
            return "controller error";
        case YCAN_ERR_TYPE_DEVICE:
            return "device error";
    }
    return "unclassified error";
}

}  // namespace

// The time stamp is not compared, and of the data only the first len bytes count, so leftovers
// behind the data do not make two frames differ.
bool operator==(const Frame& a, const Frame& b) {
    return a.channel == b.channel && a.id == b.id && a.extended == b.extended && a.remote == b.remote &&
           a.error == b.error && a.fd == b.fd && a.brs == b.brs && a.esi == b.esi && a.echo == b.echo &&
           a.lin == b.lin && a.linErrors == b.linErrors && a.len == b.len &&
           std::equal(a.data.begin(), a.data.begin() + a.len, b.data.begin());
}

SocketCanError MapErrorReport(const ErrorReport& report) {
    SocketCanError e;
    e.classes = kErrCounters;
    // Type and sub-type share one byte, the type in the high half: type 1 with sub-type 2 is
    // stored as 0x12. DescribeErrorFrame takes them apart again, so a sub-type keeps only its low
    // four bits.
    e.data[5] = static_cast<uint8_t>(report.type << 4 | (report.subType & 0x0F));
    e.data[6] = report.txErrors;
    e.data[7] = report.rxErrors;
    // A state report arrives under the bus-error type but tells of no error on the wire, so it
    // must not get the protocol and bus-error classes.
    const bool stateReport = report.type == YCAN_ERR_TYPE_BUS && report.subType == kStateReport;
    if (report.type == YCAN_ERR_TYPE_BUS && !stateReport) {
        e.classes |= kErrProtocol | kErrBusError;
        // A sub-type outside the table keeps the two general classes, with data bytes 2 and 3 left
        // at their initial values.
        if (const BusErrorKind* kind = FindBusError(report.subType)) {
            e.classes |= kind->classes;
            e.data[2] = kind->type;
            e.data[3] = kind->location;
        }
    } else if (report.type == YCAN_ERR_TYPE_CONTROLLER || report.type == YCAN_ERR_TYPE_DEVICE) {
        e.classes |= kErrController;
    }
    // A node state of 0 counts as not given, and the state is then worked out from the two
    // counters.
    const uint8_t state = report.nodeState != 0 ? report.nodeState : NodeState(report.rxErrors, report.txErrors);
    switch (state) {
        // Bus-off is recorded in the class word alone, with no bit in data byte 1. Whoever reads
        // the state back has to look at the classes first.
        case YCAN_NODE_BUS_OFF:
            e.classes |= kErrBusOff;
            break;
        case YCAN_NODE_PASSIVE:
            e.classes |= kErrController;
            e.data[1] |= SideBits(report, kCtrlRxPassive, kCtrlTxPassive);
            break;
        case YCAN_NODE_WARNING:
            e.classes |= kErrController;
            e.data[1] |= SideBits(report, kCtrlRxWarning, kCtrlTxWarning);
            break;
        case YCAN_NODE_ACTIVE:
            // For other errors an active node leaves no mark, so the text names "error-active"
            // only when the device reported the state itself.
            if (stateReport) {
                e.classes |= kErrController;
                e.data[1] |= kCtrlActive;
            }
            break;
    }
    // Made last, because the text is derived from the finished classes and data bytes.
    e.text = DescribeErrorFrame(e.classes, e.data.data());
    return e;
}

// Works from the class word and data bytes alone. A bus error of sub-type 3 with rx counter 5, tx
// counter 0 and no state bits gives "bus error: CRC error, rx errors 5, tx errors 0".
std::string DescribeErrorFrame(uint32_t classes, const uint8_t* data) {
    const uint8_t type = data[5] >> 4;
    const uint8_t sub = data[5] & 0x0F;
    // The table holds for bus errors only; the same sub-type number under another type must not
    // borrow its words.
    const BusErrorKind* kind = type == YCAN_ERR_TYPE_BUS ? FindBusError(sub) : nullptr;
    std::string s;
    if (type == YCAN_ERR_TYPE_BUS && sub == kStateReport) {
        s = "bus state";
    } else if (kind) {
        s = std::string("bus error: ") + kind->words;
    } else {
        s = ErrorTypeName(type);
        if (sub != 0) s += " (sub-type " + std::to_string(sub) + ")";
    }
    const char* state = nullptr;
    // The gravest state is tested first, so bus-off wins even if state bits are set in data byte 1
    // as well.
    if (classes & kErrBusOff) {
        state = "bus-off";
    } else if (data[1] & (kCtrlRxPassive | kCtrlTxPassive)) {
        state = "error-passive";
    } else if (data[1] & (kCtrlRxWarning | kCtrlTxWarning)) {
        state = "error-warning";
    } else if (data[1] & kCtrlActive) {
        state = "error-active";
    }
    if (state) s += std::string(", ") + state;
    s += ", rx errors " + std::to_string(data[7]) + ", tx errors " + std::to_string(data[6]);
    return s;
}

// Joins the identifier with its extended and remote flags in one word, so that a filter mask in
// SelectionAccepts can test the flags too.
uint32_t IdWord(const Frame& f) {
    return (f.id & YCAN_ID_MASK) | (f.extended ? YCAN_ID_EXTENDED : 0) | (f.remote ? YCAN_ID_REMOTE : 0);
}

Frame ErrorFrame(uint8_t channel, uint64_t timestampUs, const ErrorReport& report) {
    const SocketCanError e = MapErrorReport(report);
    Frame f;
    f.channel = channel;
    f.timestampUs = timestampUs;
    f.error = true;
    f.extended = true;
    f.len = 8;
    // The class word is stored without kErrFlag: IdText adds the flag when writing and
    // ParseLogLine removes it when reading, so both sources give the same Frame.
    f.id = e.classes;
    std::copy(e.data.begin(), e.data.end(), f.data.begin());
    return f;
}

std::string DescribeError(const Frame& frame) { return DescribeErrorFrame(frame.id, frame.data.data()); }

uint8_t ErrorNodeState(const Frame& frame) {
    if (frame.id & kErrBusOff) return YCAN_NODE_BUS_OFF;
    if (frame.data[1] & (kCtrlRxPassive | kCtrlTxPassive)) return YCAN_NODE_PASSIVE;
    if (frame.data[1] & (kCtrlRxWarning | kCtrlTxWarning)) return YCAN_NODE_WARNING;
    // An error-active node sets no state bit but in a state report.
    return YCAN_NODE_ACTIVE;
}

bool IsFdLength(unsigned len) {
    return std::find(std::begin(kFdLengths), std::end(kFdLengths), len) != std::end(kFdLengths);
}

// Rounds up to a length CAN FD can carry: 9 becomes 12 and 33 becomes 48. Anything above 64 also
// returns 64, so the caller has to limit the length itself.
uint8_t FdLengthAtLeast(unsigned len) {
    for (uint8_t l : kFdLengths) {
        if (l >= len) return l;
    }
    return 64;
}

bool ParseChannelName(std::string_view text, uint8_t* channel) {
    if (text.size() < 4 || text.size() > 5 || text.substr(0, 3) != "can") return false;
    unsigned n = 0;
    for (char c : text.substr(3)) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // Refusing the leading zero leaves exactly one spelling for each channel.
    if (text.size() == 5 && text[3] == '0') return false;  // "can01"
    if (n >= 32) return false;
    *channel = static_cast<uint8_t>(n);
    return true;
}

std::string ChannelName(uint8_t channel) { return "can" + std::to_string(channel); }

// The mark after the identifier selects the kind: "123#1122" is a classic frame, "123#R" a remote
// one, and "123##1DEADBEEF" a CAN FD frame with flags digit 1, so brs set, and four data bytes.
bool ParseFrameText(std::string_view text, Frame* out, std::string* error) {
    Frame f;
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) {
        *error = "bad frame " + Quoted(text) + ": no '#' after the identifier";
        return false;
    }
    const std::string_view idText = text.substr(0, hash);
    uint32_t id = 0;
    // The number of digits decides the format, not the value, so "00000123" is an extended frame
    // although 123 would fit a standard one.
    if ((idText.size() != 3 && idText.size() != 8) || !ParseHex(idText, &id)) {
        *error =
            "bad identifier " + Quoted(idText) + " in " + Quoted(text) + ": 3 hex digits (standard) or 8 (extended)";
        return false;
    }
    f.extended = idText.size() == 8;
    if ((!f.extended && id > 0x7FF) || (f.extended && id > 0x1FFFFFFF)) {
        *error = "identifier " + Quoted(idText) + " in " + Quoted(text) + " is out of range (" +
                 (f.extended ? "at most 1FFFFFFF" : "at most 7FF") + ")";
        return false;
    }
    f.id = id;
    std::string_view rest = text.substr(hash + 1);
    std::string why;
    if (!rest.empty() && rest[0] == '#') {
        f.fd = true;
        if (rest.size() < 2 || HexDigit(rest[1]) < 0) {
            *error = "bad frame " + Quoted(text) + ": a CAN FD frame needs one hex flags digit after '##'";
            return false;
        }
        const int flags = HexDigit(rest[1]);
        // Bit 0 of the digit is brs and bit 1 is esi, so 3 sets both. The two higher bits are
        // accepted and ignored.
        f.brs = (flags & 0x1) != 0;
        f.esi = (flags & 0x2) != 0;
        if (!ParseData(rest.substr(2), 64, &f, &why)) {
            *error = "bad frame " + Quoted(text) + ": " + why;
            return false;
        }
        // ParseData only limits the count to 64. Nine bytes are refused here rather than padded to
        // 12, so what is sent is what was typed.
        if (!IsFdLength(f.len)) {
            *error = "bad frame " + Quoted(text) + ": " + std::to_string(f.len) +
                     " data bytes; a CAN FD frame has 0-8, 12, 16, 20, 24, 32, 48 or 64";
            return false;
        }
    } else if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        f.remote = true;
        if (rest.size() > 2 || (rest.size() == 2 && (rest[1] < '0' || rest[1] > '8'))) {
            *error = "bad remote frame " + Quoted(text) + ": 'R' may be followed by one length digit 0-8";
            return false;
        }
        f.len = rest.size() == 2 ? static_cast<uint8_t>(rest[1] - '0') : 0;
    } else if (!ParseData(rest, 8, &f, &why)) {
        *error = "bad frame " + Quoted(text) + ": " + why;
        return false;
    }
    *out = f;
    return true;
}

// Writes what ParseFrameText reads, except for LIN frames, which have their own form, and error
// frames, which ParseLogLine reads itself.
std::string FrameText(const Frame& frame) {
    if (frame.lin) return LinFrameText(frame);
    std::string s = IdText(frame);
    if (frame.remote) {
        s += "#R";
        if (frame.len > 0) s += std::to_string(frame.len);
        return s;
    }
    if (frame.fd) {
        s += "##";
        // The flags digit is an index into the string: brs adds 1 and esi adds 2, mirroring the
        // bits ParseFrameText takes apart.
        s += "0123456789ABCDEF"[(frame.brs ? 1 : 0) | (frame.esi ? 2 : 0)];
    } else {
        s += "#";
    }
    AppendHex(&s, frame.data.data(), frame.len, "");
    return s;
}

std::string LogLine(uint64_t timeUs, const Frame& frame) {
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "(%010llu.%06u) ", static_cast<unsigned long long>(timeUs / 1000000),
                  static_cast<unsigned>(timeUs % 1000000));
    return stamp + (frame.lin ? LinChannelName(frame.channel) : ChannelName(frame.channel)) + " " + FrameText(frame);
}

bool ParseLogLine(std::string_view line, LogEntry* entry, std::string* error) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    const size_t close = line.find(')');
    if (line.size() < 3 || line[0] != '(' || close == std::string_view::npos) {
        *error = "not a log line (it starts with '(seconds.microseconds)')";
        return false;
    }
    const std::string_view stamp = line.substr(1, close - 1);
    const size_t dot = stamp.find('.');
    // At least one digit is needed on each side of the dot. The loop below lets only this first
    // dot pass, so "1.2.3" fails at the second.
    bool ok = dot != std::string_view::npos && dot > 0 && dot + 1 < stamp.size();
    for (size_t i = 0; ok && i < stamp.size(); ++i) {
        ok = i == dot || (stamp[i] >= '0' && stamp[i] <= '9');
    }
    if (!ok) {
        *error = "bad time stamp " + Quoted(stamp);
        return false;
    }
    uint64_t seconds = 0;
    // The limit is applied before the seconds are multiplied by 1000000 further down.
    if (!ParseWhole(stamp.substr(0, dot), kMaxLogSeconds, &seconds)) {
        *error = "time stamp " + Quoted(stamp) + " is past " + std::to_string(kMaxLogSeconds) + " seconds";
        return false;
    }
    // Microseconds: the first six digits of the fraction, fewer ones filled up.
    uint64_t fraction = 0;
    // ".5" reads as 5 and is multiplied by 10 five times to 500000 microseconds; ".1234567" is cut
    // to 123456 and the loop does not run.
    ParseWhole(stamp.substr(dot + 1, 6), 999'999, &fraction);
    for (size_t digits = stamp.size() - dot - 1; digits < 6; ++digits) fraction *= 10;
    std::string_view rest = line.substr(close + 1);
    const size_t nameStart = rest.find_first_not_of(' ');
    // A missing name and a name with nothing after it both end as npos, so one test covers the
    // two.
    const size_t nameEnd = nameStart == std::string_view::npos ? nameStart : rest.find(' ', nameStart);
    if (nameEnd == std::string_view::npos) {
        *error = "no channel and frame after the time stamp";
        return false;
    }
    LogEntry e;
    e.timeUs = seconds * 1000000 + fraction;
    e.channelName = std::string(rest.substr(nameStart, nameEnd - nameStart));
    std::string_view text = rest.substr(nameEnd + 1);
    const size_t end = text.find(' ');  // newer logs may append a direction mark
    text = text.substr(0, end);
    const size_t hash = text.find('#');
    uint32_t word = 0;
    // Tested before ParseFrameText, which has no notion of error frames and would take the class
    // word for an identifier.
    if (hash == 8 && ParseHex(text.substr(0, 8), &word) && (word & kErrFlag)) {
        // Error frames are written with their class word; read the word and the data.
        Frame f;
        f.error = true;
        f.extended = true;
        f.id = word & ~kErrFlag;
        std::string why;
        if (!ParseData(text.substr(9), 8, &f, &why)) {
            *error = "bad error frame " + Quoted(text) + ": " + why;
            return false;
        }
        e.frame = f;
    } else if (!ParseFrameText(text, &e.frame, error)) {
        return false;
    }
    uint8_t channel = 0;
    // A name of another form is no error: the frame keeps its default channel, and channelName
    // still holds the text for the caller to map.
    if (ParseChannelName(e.channelName, &channel)) e.frame.channel = channel;
    e.frame.timestampUs = e.timeUs;
    *entry = e;
    return true;
}

// A standard frame 123 on can0 with data 11 22 33 gives "  can0  123   [3]  11 22 33".
std::string DumpColumns(const Frame& frame, int nameWidth, bool extra) {
    if (frame.lin) return LinDumpColumns(frame, nameWidth);
    char head[64];
    std::snprintf(head, sizeof head, "  %*s  ", nameWidth, ChannelName(frame.channel).c_str());
    std::string s = head;
    if (extra) {
        s += frame.echo ? "TX " : "RX ";
        s += frame.brs ? 'B' : '-';
        s += ' ';
        s += frame.esi ? 'E' : '-';
        s += "  ";
    }
    std::string id = IdText(frame);
    s += id;
    // Lengths line up: one-digit classic lengths one column further right than the
    // two-digit CAN FD ones, so the brackets close in the same column.
    char len[16];
    if (frame.fd) {
        std::snprintf(len, sizeof len, "  [%02u]", frame.len);
    } else {
        std::snprintf(len, sizeof len, "   [%u]", frame.len);
    }
    s += len;
    // A remote frame's length is the number of bytes requested, not bytes present, so the line
    // ends before any data is printed.
    if (frame.remote) {
        s += "  remote request";
        return s;
    }
    if (frame.len > 0) {
        s += "  ";
        AppendHex(&s, frame.data.data(), frame.len, " ");
    }
    if (frame.error) s += "   ERRORFRAME: " + DescribeError(frame);
    return s;
}

std::string TimeText(TimeFormat format, uint64_t timeUs) {
    char buf[64];
    const unsigned long long sec = timeUs / 1000000;
    const unsigned usec = static_cast<unsigned>(timeUs % 1000000);
    switch (format) {
        case TimeFormat::kNone:
            return "";
        case TimeFormat::kAbsolute:
            std::snprintf(buf, sizeof buf, "(%010llu.%06u)", sec, usec);
            return buf;
        case TimeFormat::kDelta:
        case TimeFormat::kZero:
            std::snprintf(buf, sizeof buf, "(%03llu.%06u)", sec, usec);
            return buf;
        case TimeFormat::kDate: {
            const std::time_t t = static_cast<std::time_t>(sec);
            const std::tm* tm = std::localtime(&t);
            char date[32] = "";
            // localtime returns null for a time it cannot convert. The date then stays empty and
            // only the microseconds are printed.
            if (tm) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", tm);
            std::snprintf(buf, sizeof buf, "(%s.%06u)", date, usec);
            return buf;
        }
    }
    return "";
}

bool ParseFilter(std::string_view text, Filter* filter, std::string* error) {
    Filter f;
    // '#' marks a filter on error classes, where mask holds the class bits and id is not used.
    if (!text.empty() && text[0] == '#') {
        f.kind = Filter::Kind::kErrors;
        if (!ParseHex(text.substr(1), &f.mask)) {
            *error = "bad error filter " + Quoted(text) + ": '#' and up to 8 hex digits";
            return false;
        }
        *filter = f;
        return true;
    }
    size_t sep = text.find(':');
    if (sep == std::string_view::npos) {
        // '~' is looked for only when there is no ':', and turns the filter into one that passes
        // identifiers that differ under the mask.
        sep = text.find('~');
        f.kind = Filter::Kind::kDiffer;
    }
    if (sep == std::string_view::npos || !ParseHex(text.substr(0, sep), &f.id) ||
        !ParseHex(text.substr(sep + 1), &f.mask)) {
        *error = "bad filter " + Quoted(text) + ": <id>:<mask> or <id>~<mask> in hex";
        return false;
    }
    // Eight digits ask for an extended identifier, but the flag counts only if the mask covers it:
    // 00000123:7FF still matches a standard frame 123.
    if (sep == 8) f.id |= YCAN_ID_EXTENDED;
    *filter = f;
    return true;
}

bool ParseChannelSelection(std::string_view text, ChannelSelection* selection, std::string* error) {
    ChannelSelection s;
    size_t start = 0;
    // The end position itself is included, so "can0," yields a last empty item and is refused; for
    // "can0" start moves to 5, past the size of 4, and the loop ends.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = text.substr(start, comma - start);
        uint8_t channel = 0;
        Filter filter;
        if (item == "any") {
            s.any = true;
        } else if (ParseChannelName(item, &channel)) {
            s.channels.push_back(channel);
        } else if (ParseLinChannelName(item, &channel)) {
            s.linChannels.push_back(channel);
        } else if (!item.empty() && item.substr(0, 3) != "can" && item.substr(0, 3) != "lin" &&
                   ParseFilter(item, &filter, error)) {
            s.filters.push_back(filter);
        } else {
            // For an item tried as a filter, ParseFilter has already written the message. Only
            // empty items and those beginning like a channel name, such as "can40", need one here.
            if (item.empty() || item.substr(0, 3) == "can" || item.substr(0, 3) == "lin") {
                *error =
                    "bad channel " + Quoted(item) + " in " + Quoted(text) + ": can0 to can31, lin0 to lin3, or any";
            }
            return false;
        }
        start = comma + 1;
    }
    // Filters alone select nothing, so a text with only filters is refused.
    if (!s.any && s.channels.empty() && s.linChannels.empty()) {
        *error = "no channel in " + Quoted(text) + ": it starts with a channel (can0) or any";
        return false;
    }
    *selection = s;
    return true;
}

bool SelectionAccepts(const ChannelSelection& selection, const Frame& frame) {
    // LIN frames pass by channel alone: the filters are not applied to them, and "any" does not
    // include them.
    if (frame.lin) {
        const auto& lin = selection.linChannels;
        return std::find(lin.begin(), lin.end(), frame.channel) != lin.end();
    }
    if (!selection.any &&
        std::find(selection.channels.begin(), selection.channels.end(), frame.channel) == selection.channels.end()) {
        return false;
    }
    bool anyIdFilter = false;
    bool idPass = false;
    for (const Filter& f : selection.filters) {
        if (f.kind == Filter::Kind::kErrors) {
            // An error frame must share a class bit with the mask of every error filter given; one
            // miss rejects it. Other frames are not affected by these filters.
            if (frame.error && (frame.id & f.mask) == 0) return false;
            continue;
        }
        anyIdFilter = true;
        const uint32_t word = IdWord(frame);
        const bool same = (word & f.mask) == (f.id & f.mask);
        // One passing identifier filter is enough: with 100:7FF and 200:7FF a frame 200 fails the
        // first and passes by the second.
        if (same == (f.kind == Filter::Kind::kMatch)) idPass = true;
    }
    // Error frames carry classes in id, so the outcome of identifier filters is disregarded for
    // them.
    return frame.error || !anyIdFilter || idPass;
}

// The highest byte goes first: 0x01020304 is stored as 01 02 03 04. The length is not touched, so
// the caller must give the frame at least 4 bytes for GetSequence to accept it.
void PutSequence(Frame* frame, uint32_t sequence) {
    for (int i = 0; i < 4; ++i) frame->data[i] = static_cast<uint8_t>(sequence >> (24 - 8 * i));
}

bool GetSequence(const Frame& frame, uint32_t* sequence) {
    if (frame.error || frame.remote || frame.len < 4) return false;
    *sequence =
        uint32_t{frame.data[0]} << 24 | uint32_t{frame.data[1]} << 16 | uint32_t{frame.data[2]} << 8 | frame.data[3];
    return true;
}

}  // namespace ternlink::cli
