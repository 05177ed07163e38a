#include "lin.h"

#include <cstdio>
#include <cstring>

namespace ternlink::cli {

namespace {

constexpr uint32_t kLinErrorClasses = kErrProtocol | kErrBusError;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string Hex(const uint8_t* bytes, size_t n, const char* separator) {
    std::string s;
    char pair[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
        if (i > 0) s += separator;
        s += pair;
    }
    return s;
}

}  // namespace

bool ParseLinChannelName(std::string_view text, uint8_t* channel) {
    if (text.size() != 4 || text.substr(0, 3) != "lin" || text[3] < '0' || text[3] > '9') return false;
    const unsigned n = static_cast<unsigned>(text[3] - '0');
    if (n >= YCAN_MAX_LIN_CHANNELS) return false;
    *channel = static_cast<uint8_t>(n);
    return true;
}

std::string LinChannelName(uint8_t channel) { return "lin" + std::to_string(channel); }

bool ParseLinFrameText(std::string_view text, Frame* out, std::string* error) {
    const size_t hash = text.find('#');
    const std::string_view id = text.substr(0, hash);
    int value = 0;
    bool ok = hash != std::string_view::npos && !id.empty() && id.size() <= 2;
    for (char c : id) {
        ok = ok && HexValue(c) >= 0;
        if (ok) value = value * 16 + HexValue(c);
    }
    if (!ok || value > kLinMaxId) {
        *error = "bad LIN frame '" + std::string(text) + "': <id>#<data> with an identifier of 00 to 3F";
        return false;
    }
    Frame f;
    f.lin = true;
    f.id = static_cast<uint32_t>(value);
    const std::string_view data = text.substr(hash + 1);
    if (data.size() % 2 != 0 || data.size() > 16) {
        *error = "bad LIN frame '" + std::string(text) + "': 0 to 8 data bytes of two hex digits each";
        return false;
    }
    for (size_t i = 0; i < data.size(); i += 2) {
        const int hi = HexValue(data[i]);
        const int lo = HexValue(data[i + 1]);
        if (hi < 0 || lo < 0) {
            *error = "bad data byte '" + std::string(data.substr(i, 2)) + "' in '" + std::string(text) + "'";
            return false;
        }
        f.data[f.len++] = static_cast<uint8_t>(hi << 4 | lo);
    }
    *out = f;
    return true;
}

bool LinFrameFromObject(const tagYCANDataObj& object, Frame* out) {
    if (object.dataType != YCAN_DATA_LIN && object.dataType != YCAN_DATA_LIN_ERROR) return false;
    // The payload's 64-bit fields are unaligned: copied out, never read in place.
    const tagYCANLinPayload& p = object.payload.lin;
    Frame f;
    f.lin = true;
    f.channel = object.channel;
    f.error = object.dataType == YCAN_DATA_LIN_ERROR;
    const uint8_t* data = nullptr;
    if (f.error) {
        std::memcpy(&f.timestampUs, &p.err.timestamp, sizeof f.timestampUs);
        f.id = p.err.pid & kLinMaxId;
        f.len = p.err.dataLength;
        std::memcpy(&f.linErrors, &p.err.errorBits, sizeof f.linErrors);
        data = p.err.data;
    } else {
        std::memcpy(&f.timestampUs, &p.msg.timestamp, sizeof f.timestampUs);
        f.id = p.msg.pid & kLinMaxId;
        f.len = p.msg.dataLength;
        data = p.msg.data;
    }
    if (f.len > 8) f.len = 8;
    std::memcpy(f.data.data(), data, f.len);
    *out = f;
    return true;
}

std::string LinFrameText(const Frame& frame) {
    char head[16];
    if (frame.error) {
        const uint8_t bytes[8] = {
            0, 0, 0, 0, 0, static_cast<uint8_t>(frame.linErrors), static_cast<uint8_t>(frame.id), frame.len};
        std::snprintf(head, sizeof head, "%08X#", kErrFlag | kLinErrorClasses);
        return head + Hex(bytes, sizeof bytes, "");
    }
    std::snprintf(head, sizeof head, "%03X#", frame.id);
    return head + Hex(frame.data.data(), frame.len, "");
}

std::string LinDumpColumns(const Frame& frame, int nameWidth) {
    char head[64];
    std::snprintf(head, sizeof head, "  %*s  %02X   [%u]", nameWidth, LinChannelName(frame.channel).c_str(), frame.id,
                  frame.len);
    std::string s = head;
    if (frame.len > 0) s += "  " + Hex(frame.data.data(), frame.len, " ");
    if (frame.error) {
        char bits[40];
        std::snprintf(bits, sizeof bits, "   LINERROR: error bits 0x%02X", frame.linErrors & 0xFF);
        s += bits;
    }
    return s;
}

}  // namespace ternlink::cli
