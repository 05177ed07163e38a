/*
 * Converts between item structs and the bytes of packets, in both directions. The Build functions
 * lay out their items big-endian and pass them to BuildPacket, which adds the head and the closing
 * check byte. On the way in, PacketStream collects raw bytes and cuts out whole packets, and
 * DecodePacket turns one of them into a DecodedPacket; both rely on IsValidHead and CheckByte.
 * Each Read function mirrors the offsets its writer produces, so a layout has to change on both
 * sides together. The Describe functions render decoded content as text.
 */
#include "sim_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace ternlink::sim {

const PacketTypeInfo* FindPacketType(uint8_t type) {
    for (const PacketTypeInfo& info : kPacketTypes) {
        if (info.type == type) return &info;
    }
    return nullptr;
}

// High byte first whatever the host's byte order: 0x1234 goes out as 12 34. The wider writers are
// built from this one.
void PutBe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void PutBe32(Bytes& out, uint32_t v) {
    PutBe16(out, static_cast<uint16_t>(v >> 16));
    PutBe16(out, static_cast<uint16_t>(v));
}

void PutBe64(Bytes& out, uint64_t v) {
    PutBe32(out, static_cast<uint32_t>(v >> 32));
    PutBe32(out, static_cast<uint32_t>(v));
}

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetBe32(const uint8_t* p) { return (static_cast<uint32_t>(GetBe16(p)) << 16) | GetBe16(p + 2); }

uint64_t GetBe64(const uint8_t* p) { return (static_cast<uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4); }

// XOR of the bytes, 0 for none. BuildPacket computes it over head and payload; the receiving side
// recomputes it over all but the last byte.
uint8_t CheckByte(const uint8_t* data, size_t count) {
    uint8_t x = 0;
    for (size_t i = 0; i < count; ++i) x ^= data[i];
    return x;
}

// Reads up to the sixth byte without knowing the size, so callers first make sure that at least
// kFrameOverhead bytes are there. The announced length is judged by the rule of the packet type.
bool IsValidHead(const uint8_t* head) {
    if (head[0] != kStartByte) return false;
    const PacketTypeInfo* info = FindPacketType(head[1]);
    if (info == nullptr) return false;
    const uint16_t length = GetBe16(head + 4);
    switch (info->rule) {
        case HeadRule::kNonEmpty:
            return length != 0;
        case HeadRule::kItemMultiple:
            return length % info->itemSize == 0;
        case HeadRule::kExactItem:
            return length == info->itemSize;
        case HeadRule::kAnyLength:
            return true;
    }
    return false;
}

// Layout: start byte, type, param, a zero byte, two bytes of length, payload, check byte. The
// length field has 16 bits, so the payload must not exceed 65535 bytes. An empty payload makes a
// packet of 7 bytes.
Bytes BuildPacket(uint8_t type, uint8_t param, std::span<const uint8_t> payload) {
    Bytes out;
    out.reserve(payload.size() + kFrameOverhead);
    out.push_back(kStartByte);
    out.push_back(type);
    out.push_back(param);
    out.push_back(0);
    PutBe16(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    out.push_back(CheckByte(out.data(), out.size()));
    return out;
}

void AppendFrameItem(Bytes& out, const FrameItem& item, size_t itemSize) {
    PutBe64(out, item.timestamp);
    PutBe32(out, item.id);
    PutBe16(out, item.flags);
    out.push_back(item.channel);
    out.push_back(item.len);
    // The fields before the data take 8 + 4 + 2 + 1 + 1 = 16 bytes. The item size, not item.len,
    // decides how many data bytes follow, so a short frame is still written at full size.
    const size_t dataBytes = itemSize - 16;
    out.insert(out.end(), item.data.begin(), item.data.begin() + static_cast<std::ptrdiff_t>(dataBytes));
}

// Reverse of AppendFrameItem; p must have itemSize readable bytes. len is taken as received and
// not compared with the data bytes that follow.
FrameItem ReadFrameItem(const uint8_t* p, size_t itemSize) {
    FrameItem item;
    item.timestamp = GetBe64(p);
    item.id = GetBe32(p + 8);
    item.flags = GetBe16(p + 12);
    item.channel = p[14];
    item.len = p[15];
    std::copy(p + 16, p + itemSize, item.data.begin());
    return item;
}

static size_t FrameItemSize(uint8_t type) { return type == PACKET_TYPE_CANFD ? kCanFdItemSize : kCanItemSize; }

Bytes BuildFramePacket(uint8_t type, std::span<const FrameItem> items, bool compress) {
    const size_t itemSize = FrameItemSize(type);
    Bytes raw;
    raw.reserve(items.size() * itemSize);
    for (const FrameItem& item : items) AppendFrameItem(raw, item, itemSize);
    if (!compress) return BuildPacket(type, 0, raw);

    // compressBound gives the largest size the output can have, so the buffer is big enough;
    // compress2 then replaces packedSize with the real one.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    Bytes packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) !=
            Z_OK ||
        packedSize > 0xFFFF) {
        // An empty result signals failure; it also covers a block too long for the 16-bit length
        // field.
        return {};
    }
    packed.resize(packedSize);
    // Bit 0 of param marks a compressed payload; DecodePacket tests it before it reads the items.
    return BuildPacket(type, 0x01, packed);
}

void AppendAutoSendItem(Bytes& out, const AutoSendItem& item) {
    out.push_back(item.index);
    out.push_back(item.enable);
    PutBe16(out, item.intervalLow);
    PutBe16(out, item.reserved);
    PutBe16(out, item.itemFlags);
    // Always in the CAN FD item size, whatever the frame, behind 8 bytes of slot fields;
    // ReadAutoSendItem relies on that with p + 8.
    AppendFrameItem(out, item.frame, kCanFdItemSize);
}

Bytes BuildAutoSendPacket(std::span<const AutoSendItem> items) {
    Bytes raw;
    for (const AutoSendItem& item : items) AppendAutoSendItem(raw, item);
    return BuildPacket(PACKET_TYPE_AUTO_SEND, 0, raw);
}

// Each item takes 8 + 8 + 1 + 1 + 2 + 4 = 24 bytes, and ReadBusUsageItem reads at the offsets that
// follow from this order.
Bytes BuildBusUsagePacket(std::span<const BusUsageItem> items) {
    Bytes raw;
    for (const BusUsageItem& item : items) {
        PutBe64(raw, item.beginTime);
        PutBe64(raw, item.endTime);
        raw.push_back(item.channel);
        raw.push_back(item.reserved);
        PutBe16(raw, item.busUsage);
        PutBe32(raw, item.frameCount);
    }
    return BuildPacket(PACKET_TYPE_BUS_USAGE, 0, raw);
}

Bytes BuildGpsPacket(std::span<const GpsItem> items) {
    Bytes raw;
    for (const GpsItem& item : items) {
        PutBe64(raw, item.time);
        for (uint32_t v : {item.coordinate1, item.coordinate2, item.speed, item.course, item.height, item.spare}) {
            PutBe32(raw, v);
        }
    }
    return BuildPacket(PACKET_TYPE_GPS, 0, raw);
}

Bytes BuildLinPacket(std::span<const LinItem> items) {
    Bytes raw;
    for (const LinItem& item : items) {
        PutBe64(raw, item.timestamp);
        raw.push_back(item.channel);
        raw.push_back(item.pid);
        PutBe16(raw, item.flags);
        raw.insert(raw.end(), item.reserved.begin(), item.reserved.end());
        raw.push_back(item.len);
        raw.insert(raw.end(), item.data.begin(), item.data.end());
        raw.push_back(item.checksum);
    }
    return BuildPacket(PACKET_TYPE_LIN, 0, raw);
}

Bytes BuildDevStatePacket(uint8_t kind, std::span<const uint8_t> text) {
    return BuildPacket(PACKET_TYPE_DEV_STATE, kind, text);
}

Bytes BuildDevReqPacket(uint8_t code, uint64_t timeValue) {
    Bytes raw;
    PutBe64(raw, timeValue);
    return BuildPacket(PACKET_TYPE_DEV_REQ, code, raw);
}

Bytes BuildDevResPacket(uint8_t code) { return BuildPacket(PACKET_TYPE_DEV_RES, code, {}); }

Bytes BuildAuthPacket(uint8_t type, uint8_t tag, const AuthBlock& block) { return BuildPacket(type, tag, block); }

Bytes BuildRequestPacket(const RequestMessage& message) {
    Bytes raw;
    raw.reserve(message.body.size() + 2);
    raw.push_back(message.tid);
    raw.push_back(message.code);
    raw.insert(raw.end(), message.body.begin(), message.body.end());
    // Bit 0 tells a response from a request, bits 1 to 3 carry the sequence number. A response
    // with seq 5 gives 0x0B; a seq of 9 is cut to 1.
    const uint8_t param = static_cast<uint8_t>(((message.seq & 7) << 1) | (message.isResponse ? 1 : 0));
    return BuildPacket(PACKET_TYPE_REQUEST, param, raw);
}

// The fixed-size items of a payload; a trailing partial item is ignored.
template <typename Item, typename Reader>
static std::vector<Item> ReadItems(const Bytes& payload, size_t itemSize, Reader read) {
    std::vector<Item> items;
    for (size_t off = 0; off + itemSize <= payload.size(); off += itemSize) items.push_back(read(&payload[off]));
    return items;
}

static AutoSendItem ReadAutoSendItem(const uint8_t* p) {
    AutoSendItem item;
    item.index = p[0];
    item.enable = p[1];
    item.intervalLow = GetBe16(p + 2);
    item.reserved = GetBe16(p + 4);
    item.itemFlags = GetBe16(p + 6);
    item.frame = ReadFrameItem(p + 8, kCanFdItemSize);
    return item;
}

static BusUsageItem ReadBusUsageItem(const uint8_t* p) {
    return {GetBe64(p), GetBe64(p + 8), p[16], p[17], GetBe16(p + 18), GetBe32(p + 20)};
}

static GpsItem ReadGpsItem(const uint8_t* p) {
    return {GetBe64(p),      GetBe32(p + 8),  GetBe32(p + 12), GetBe32(p + 16),
            GetBe32(p + 20), GetBe32(p + 24), GetBe32(p + 28)};
}

static LinItem ReadLinItem(const uint8_t* p) {
    LinItem item;
    item.timestamp = GetBe64(p);
    item.channel = p[8];
    item.pid = p[9];
    item.flags = GetBe16(p + 10);
    item.reserved = {p[12], p[13]};
    item.len = p[14];
    std::copy(p + 15, p + 23, item.data.begin());
    item.checksum = p[23];
    return item;
}

static bool Inflate(const Bytes& packed, Bytes* out, std::string* error) {
    // kInflateLimit caps the output: uncompress reports an error instead of writing past it, so a
    // block that inflates to more is refused.
    out->resize(kInflateLimit);
    uLongf size = static_cast<uLongf>(out->size());
    const int rc = uncompress(out->data(), &size, packed.data(), static_cast<uLong>(packed.size()));
    if (rc != Z_OK) {
        out->clear();
        *error = "inflate failed, zlib code " + std::to_string(rc);
        return false;
    }
    out->resize(size);
    return true;
}

// Takes exactly one packet, the form PacketStream::Next hands out, and checks head, size and check
// byte before it reads items. On false, error tells why and the other fields may be partly filled.
bool DecodePacket(const Bytes& packet, DecodedPacket* out) {
    *out = DecodedPacket{};
    out->bytes = packet;
    if (packet.size() < kFrameOverhead || !IsValidHead(packet.data())) {
        out->error = "invalid head";
        return false;
    }
    out->type = packet[1];
    out->param = packet[2];
    out->length = GetBe16(packet.data() + 4);
    if (packet.size() != out->length + kFrameOverhead) {
        out->error = "size does not match the announced length";
        return false;
    }
    if (CheckByte(packet.data(), packet.size() - 1) != packet.back()) {
        out->error = "check byte mismatch";
        return false;
    }
    out->payload.assign(packet.begin() + kHeadSize, packet.end() - 1);

    switch (out->type) {
        case PACKET_TYPE_CAN:
        case PACKET_TYPE_CANFD: {
            out->compressed = (out->param & 0x01) != 0;
            if (out->compressed) {
                // A separate buffer is needed, since Inflate resizes its output before it reads
                // the payload. out->length keeps the size on the wire.
                Bytes inflated;
                if (!Inflate(out->payload, &inflated, &out->error)) return false;
                out->payload = std::move(inflated);
            }
            const size_t itemSize = FrameItemSize(out->type);
            out->frames = ReadItems<FrameItem>(out->payload, itemSize,
                                               [itemSize](const uint8_t* p) { return ReadFrameItem(p, itemSize); });
            break;
        }
        case PACKET_TYPE_AUTO_SEND:
            out->autoSend = ReadItems<AutoSendItem>(out->payload, kAutoSendItemSize, ReadAutoSendItem);
            break;
        case PACKET_TYPE_BUS_USAGE:
            out->busUsage = ReadItems<BusUsageItem>(out->payload, kBusUsageItemSize, ReadBusUsageItem);
            break;
        case PACKET_TYPE_GPS:
            out->gps = ReadItems<GpsItem>(out->payload, kGpsItemSize, ReadGpsItem);
            break;
        case PACKET_TYPE_LIN:
            out->lin = ReadItems<LinItem>(out->payload, kLinItemSize, ReadLinItem);
            break;
        case PACKET_TYPE_AUTH_REQ:
        case PACKET_TYPE_AUTH_RES:
            std::copy(out->payload.begin(), out->payload.end(), out->auth.begin());
            break;
        case PACKET_TYPE_REQUEST: {
            if (out->payload.size() < 2) {
                out->error = "request shorter than 2 bytes";
                return false;
            }
            RequestMessage message;
            message.seq = static_cast<uint8_t>((out->param >> 1) & 7);
            message.isResponse = (out->param & 0x01) != 0;
            message.tid = out->payload[0];
            message.code = out->payload[1];
            message.body.assign(out->payload.begin() + 2, out->payload.end());
            out->request = std::move(message);
            break;
        }
        case PACKET_TYPE_DEV_REQ:
            if (out->payload.size() == 8) out->devTime = GetBe64(out->payload.data());
            break;
        default:  // DEV_STATE and DEV_RES carry nothing beyond payload and param
            break;
    }
    return true;
}

// A body of 41 42 00 01 02 gives the text "AB" here and the bytes 01 02 from BodyTail. Without a
// zero byte the whole body is text and the tail is empty.
std::string BodyText(const Bytes& body) {
    const auto nul = std::find(body.begin(), body.end(), uint8_t{0});
    return std::string(body.begin(), nul);
}

Bytes BodyTail(const Bytes& body) {
    const auto nul = std::find(body.begin(), body.end(), uint8_t{0});
    if (nul == body.end()) return {};
    return Bytes(nul + 1, body.end());
}

Bytes TextWithNul(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// Reclaims consumed bytes before adding new ones: all at once if everything was read, otherwise
// only when the read part exceeds 65536 bytes and half the buffer. With readPos_ at 70000 of
// 100000 bytes, 30000 are moved; of 200000, none.
void PacketStream::Append(const uint8_t* data, size_t count) {
    if (readPos_ > 0 && readPos_ == buffer_.size()) {
        buffer_.clear();
        readPos_ = 0;
    } else if (readPos_ > 65536 && readPos_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(readPos_));
        readPos_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + count);
}

void PacketStream::Drop(size_t count) { readPos_ += std::min(count, Buffered()); }

// Hands out the next intact packet, or false when more bytes are needed. Each pass of the loop
// either returns or drops at least one byte, so it ends.
bool PacketStream::Next(Bytes* packet) {
    for (;;) {
        while (Buffered() > 0 && buffer_[readPos_] != kStartByte) {
            Drop(1);
            ++damage_.skippedBytes;
        }
        if (Buffered() < kFrameOverhead) return false;
        const uint8_t* head = &buffer_[readPos_];
        if (!IsValidHead(head)) {
            ++damage_.badHeads;
            // Only the start byte goes, not the announced length: the same value inside other data
            // can look like a head, and the real packet may begin right after it.
            Drop(1);
            continue;
        }
        const size_t total = GetBe16(head + 4) + kFrameOverhead;
        // Nothing of the partial packet is consumed, so the next call checks the same head again
        // with more data.
        if (Buffered() < total) return false;
        if (CheckByte(head, total - 1) != head[total - 1]) {
            ++damage_.badChecks;
            // The length itself may be the damaged part, so the search resumes at the very next
            // byte.
            Drop(1);
            continue;
        }
        packet->assign(head, head + total);
        Drop(total);
        return true;
    }
}

static std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
        s += buf;
    }
    return s;
}

std::string DescribeFrame(const FrameItem& f) {
    char line[96];
    std::snprintf(line, sizeof line, "ch=%u id=0x%X flags=0x%04X len=%u data=", f.channel, f.id, f.flags, f.len);
    // len comes from the wire and can be as high as 255, so it is limited to the bytes the item
    // holds.
    return line + Hex(f.data.data(), std::min<size_t>(f.len, f.data.size()));
}

// For a compressed packet the length shown is the compressed size, as it was on the wire.
// Bus-usage and GPS packets get the first line only.
std::string DescribePacket(const DecodedPacket& packet) {
    const PacketTypeInfo* info = FindPacketType(packet.type);
    char head[96];
    std::snprintf(head, sizeof head, "%s param=0x%02X len=%u", info ? info->name : "?", packet.param, packet.length);
    std::string s = head;
    char line[160];
    for (const FrameItem& f : packet.frames) s += "\n  " + DescribeFrame(f);
    for (const AutoSendItem& a : packet.autoSend) {
        std::snprintf(line, sizeof line, "\n  index=%u enable=%u interval=%u ch=%u id=0x%X", a.index, a.enable,
                      a.intervalLow, a.frame.channel, a.frame.id);
        s += line;
    }
    for (const LinItem& l : packet.lin) {
        std::snprintf(line, sizeof line, "\n  lin ch=%u pid=%u flags=0x%04X len=%u", l.channel, l.pid, l.flags, l.len);
        s += line;
    }
    if (packet.request) {
        std::snprintf(line, sizeof line,
                      "\n  %s seq=%u tid=%u code=%u body=", packet.request->isResponse ? "response" : "request",
                      packet.request->seq, packet.request->tid, packet.request->code);
        // Appended outside the fixed buffer, so snprintf cannot cut a long text; bytes after the
        // first zero are not shown.
        s += line + BodyText(packet.request->body);
    }
    if (packet.type == PACKET_TYPE_AUTH_REQ || packet.type == PACKET_TYPE_AUTH_RES) {
        s += "\n  block=" + Hex(packet.auth.data(), packet.auth.size());
    }
    return s;
}

}  // namespace ternlink::sim
