// Control and side payloads: authentication, bus usage, device state, GPS, LIN,
// device requests and responses, request/response bodies; the conversions of GPS,
// LIN and bus-usage items into public records; the emulated device's answers.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "platform/clock.h"
#include "protocol/packet_util.h"
#include "protocol/payload.h"
#include "protocol/wire.h"

namespace ternlink {

namespace {

// The head check runs first because packet[1] may be read only once the first six bytes are known
// to be there; a short packet stops at the && and yields false.
bool HeadHasType(const PacketBytes& packet, uint8_t type) {
    return CPacketUtil::IsValidPacketHead(packet) && packet[1] == type;
}

// ---- GPS fields ----

constexpr uint64_t kGpsTimeValid = 0x8000000000000000ULL;
// Keeps bits 0-55, so neither the valid bit nor bits 56-62 leak into the time.
constexpr uint64_t kGpsTimeMask = 0x00FFFFFFFFFFFFFFULL;  // microseconds since 1970
constexpr uint32_t kGpsValid = 0x80000000u;
constexpr uint32_t kGpsNegative = 0x40000000u;
// Covers bits 0-27 only; bits 28 and 29 of a coordinate are ignored.
constexpr uint32_t kGpsMagnitude = 0x0FFFFFFFu;
constexpr uint32_t kGpsCourseMask = 0x7FFFFFFFu;
constexpr double kMillionth = 1000000.0;
constexpr int kHeightOffset = 1000;

bool IsValidBit(uint32_t field) { return (field & kGpsValid) != 0; }

// Coordinates are sign and magnitude, not two's complement, so the sign is applied after scaling.
// 0xC1312D00 has bits 31 and 30 set and a magnitude of 20,000,000, which gives -20.0. The valid
// bit is not looked at here; the callers report it through their flag words.
double Coordinate(uint32_t field) {
    const double magnitude = (field & kGpsMagnitude) / kMillionth;
    return (field & kGpsNegative) ? -magnitude : magnitude;
}
// Unlike a coordinate, a course has no sign: bit 30 belongs to the value. 90,000,000 gives 90.0.
double Course(uint32_t field) { return (field & kGpsCourseMask) / kMillionth; }
// The cast to int comes before the subtraction, since an unsigned value below 1000 would wrap. A
// raw 1250 gives 250 and a raw 0 gives -1000.
int Height(uint32_t field) { return static_cast<int>(field & 0xFFFF) - kHeightOffset; }
uint32_t SpeedTenths(uint32_t field) { return field & 0xFFFF; }

// Calendar fields of the fix time; false (fields untouched) when the time is not valid.
bool GpsCalendar(uint64_t time, platform::CalendarTime& calendar) {
    if ((time & kGpsTimeValid) == 0) {
        return false;
    }
    // Masking before dividing keeps the valid bit out of the quotient. The division drops the part
    // below a second: 1,500,250,999 microseconds give 1500 seconds.
    const auto seconds = static_cast<int64_t>((time & kGpsTimeMask) / 1000000);
    return platform::UtcCalendar(seconds, &calendar);
}

// Year to second of either GPS record.
template <typename Record>
void SetCalendarFields(const platform::CalendarTime& calendar, Record& out) {
    // Works by field name, so it serves both public GPS records as long as they spell these six
    // fields alike.
    out.year = static_cast<uint16_t>(calendar.year);
    out.month = static_cast<uint16_t>(calendar.month);
    out.day = static_cast<uint16_t>(calendar.day);
    out.hour = static_cast<uint16_t>(calendar.hour);
    out.minute = static_cast<uint16_t>(calendar.minute);
    out.second = static_cast<uint16_t>(calendar.second);
}

// ---- LIN payload of records and data objects ----

// Fills the 46-byte LIN payload in its data or error form; true for the error form.
bool FillLinPayload(const _tagPacketDataLIN& item, tagYCANLinPayload& payload) {
    // Whatever the chosen form does not set below stays zero instead of holding the caller's old
    // bytes.
    std::memset(&payload, 0, sizeof payload);
    // The direction flag is bit 0, so the masked value is already 0 or 1 and needs no shift.
    const uint8_t direction = item.flags & LIN_FLAG_DIRECTION;
    // Bit 1 means an error report only in received items; in sent items the same bit is a header
    // request, so this function must be given received items.
    if (item.flags & LIN_FLAG_ERROR) {
        payload.err.timestamp = item.timestamp;
        payload.err.pid = item.pid;
        payload.err.dataLength = item.len;
        // All eight bytes are copied whatever len says; dataLength alone tells how many of them
        // count.
        std::memcpy(payload.err.data, item.data, sizeof item.data);
        // Moves flag bits 2-9 down to bits 0-7. Flags 0x0016 have bits 1, 2 and 4 set: bit 1 marks
        // the error, and the shift leaves error bits 0x05.
        payload.err.errorBits = static_cast<uint16_t>((item.flags >> 2) & 0xFF);
        payload.err.direction = direction;
        payload.err.checksum = item.checksum;
        return true;
    }
    payload.msg.pid = item.pid;
    payload.msg.timestamp = item.timestamp;
    payload.msg.dataLength = item.len;
    payload.msg.direction = direction;
    payload.msg.checksum = item.checksum;
    std::memcpy(payload.msg.data, item.data, sizeof item.data);
    return false;
}

// The emulated device's answer bodies by request command.
constexpr const char* kEmulatorInfo =
    "{\r\n\"Model\":\"Emulator Device\",\r\n\"Firmware\":\"V1.00.00\",\r\n\"Hardware\":\"V1.00.00\",\r\n\"SN\":"
    "\"1234567890\"\r\n}";
constexpr const char* kEmulatorEmpty = "{\r\n\r\n}";
// Must exceed the longest answer text by at least one byte for the terminating zero.
// BuildEmulatorResponse trusts the length snprintf returns, which is the untruncated one, so a
// longer text needs a larger buffer. The longest now is the device information, 99 characters.
constexpr size_t kEmulatorTextSize = 200;

}  // namespace

// Takes either direction of the exchange and does not tell the caller which one it was. block and
// tag are written only after the checks have passed.
int32_t CPacketUtil::GetPacketDataAUTH(const PacketBytes& packet, std::vector<uint8_t>& block, uint8_t& tag) {
    const bool typeOk =
        IsValidPacketHead(packet) && (packet[1] == PACKET_TYPE_AUTH_REQ || packet[1] == PACKET_TYPE_AUTH_RES);
    // The integer division accepts 16 to 31 payload bytes; only the first 16 are copied below.
    if (!typeOk || payload::Size(packet) / AUTH_BLOCK_SIZE != 1) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataAUTH<%d> : GetPacketFrameType AUTH_REQ/RES Mismatch!\n");
        return 0;
    }
    block.assign(payload::Begin(packet), payload::Begin(packet) + AUTH_BLOCK_SIZE);
    tag = packet[2];
    return 1;
}

int32_t CPacketUtil::GetPacketDataBusUsage(const PacketBytes& packet, BusUsageItem& item) {
    if (!HeadHasType(packet, PACKET_TYPE_BUS_USAGE)) {
        TL_LOG(
            "%s [ERR] CPacketUtil::GetPacketDataBusUsage<%d> : GetPacketFrameType PACKET_TYPE_BUS_USAGE Mismatch!\n");
        return 0;
    }
    // Rounds down, so 24 to 47 bytes count as one report and anything shorter as none.
    const auto count = static_cast<int>(payload::Size(packet) / BUS_USAGE_ITEM_SIZE);
    if (count != 1) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataBusUsage<%d> : Packet BusUsage FrameCount Invalid : %d\n", count);
        return 0;
    }
    const uint8_t* p = payload::Begin(packet);
    // The offsets follow the field widths 8, 8, 1, 1, 2 and 4, which add up to the 24 bytes of one
    // item. After the byte swaps the item can be used as the public record as it is.
    item.beginTime = wire::LoadBe64(p);
    item.endTime = wire::LoadBe64(p + 8);
    item.channel = p[16];
    item.reserved = p[17];
    item.busUsage = wire::LoadBe16(p + 18);
    item.frameCount = wire::LoadBe32(p + 20);
    return 1;
}

int32_t CPacketUtil::GetPacketDataDevState(const PacketBytes& packet, std::vector<uint8_t>& text, uint8_t& kind) {
    if (!HeadHasType(packet, PACKET_TYPE_DEV_STATE)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevState<%d> : GetPacketFrameType DataDevState Mismatch!\n");
        return 0;
    }
    // Text has no item size to divide by, so the packet is taken only if its announced length and
    // its real size agree.
    if (!payload::IsExact(packet)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevState<%d> : Packet DataDevState Lenth Invalid : %d\n",
               static_cast<int>(packet.size()));
        return 0;
    }
    // Copies the payload bytes alone and adds no terminating zero; a reader must go by the
    // vector's size.
    text.assign(payload::Begin(packet), payload::Begin(packet) + payload::Size(packet));
    kind = packet[2];
    return 1;
}

int32_t CPacketUtil::GetPacketDataGPS(const PacketBytes& packet, std::vector<_tagPacketDataGPS>& items) {
    if (!HeadHasType(packet, PACKET_TYPE_GPS)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataGPS<%d> : GetPacketFrameType GPS Mismatch!\n");
        return 0;
    }
    // The lambda decodes one 32-byte item. Offsets in the host record serve as wire offsets
    // because both layouts are the same, so reordering the struct would change what is read. The
    // valid bits stay inside the fields for the later conversions.
    return payload::DecodeItems(payload::Begin(packet), payload::Size(packet), items,
                                [](const uint8_t* wire, _tagPacketDataGPS& item) {
                                    item.time = wire::LoadBe64(wire);
                                    item.coordinate1 = wire::LoadBe32(wire + offsetof(_tagPacketDataGPS, coordinate1));
                                    item.coordinate2 = wire::LoadBe32(wire + offsetof(_tagPacketDataGPS, coordinate2));
                                    item.speed = wire::LoadBe32(wire + offsetof(_tagPacketDataGPS, speed));
                                    item.course = wire::LoadBe32(wire + offsetof(_tagPacketDataGPS, course));
                                    item.height = wire::LoadBe32(wire + offsetof(_tagPacketDataGPS, height));
                                    item.spare = wire::LoadBe32(wire + offsetof(_tagPacketDataGPS, spare));
                                });
}

int32_t CPacketUtil::GetPacketDataLIN(const PacketBytes& packet, std::vector<_tagPacketDataLIN>& items) {
    if (!HeadHasType(packet, PACKET_TYPE_LIN)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataLIN<%d> : GetPacketFrameType LIN Mismatch!\n");
        return 0;
    }
    // Same scheme as for GPS, with 24-byte items; the single-byte fields are taken directly
    // because they have no byte order.
    return payload::DecodeItems(
        payload::Begin(packet), payload::Size(packet), items, [](const uint8_t* wire, _tagPacketDataLIN& item) {
            item.timestamp = wire::LoadBe64(wire);
            item.channel = wire[offsetof(_tagPacketDataLIN, channel)];
            item.pid = wire[offsetof(_tagPacketDataLIN, pid)];
            item.flags = wire::LoadBe16(wire + offsetof(_tagPacketDataLIN, flags));
            // reserved travels unswapped
            std::memcpy(&item.reserved, wire + offsetof(_tagPacketDataLIN, reserved), sizeof item.reserved);
            item.len = wire[offsetof(_tagPacketDataLIN, len)];
            std::memcpy(item.data, wire + offsetof(_tagPacketDataLIN, data), sizeof item.data);
            item.checksum = wire[offsetof(_tagPacketDataLIN, checksum)];
        });
}

int32_t CPacketUtil::GetPacketDataDevReq(const PacketBytes& packet, std::vector<uint8_t>& payload, uint8_t& code) {
    if (!HeadHasType(packet, PACKET_TYPE_DEV_REQ)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevReq<%d> : GetPacketFrameType GetPacketDataDevReq Mismatch!\n");
        return 0;
    }
    // Set before the remaining checks, so the caller sees the param byte even when one of them
    // fails and the result is 0.
    code = packet[2];
    // Bit 7 is left out of the test, so 0x00 and 0x80 both pass and the caller can tell them apart
    // through code.
    if ((code & 0x7F) != 0) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevReq<%d> : Packet DataDevReq Request Value Invalid: %d\n",
               code & 0x7F);
        return 0;
    }
    const uint16_t length = wire::HeadLength(packet.data());
    // Both the announced length and the bytes present must be 8; the second test is what makes the
    // fixed-size copy below stay inside the packet. Here payload followed by :: still names the
    // namespace, because C++ ignores variables in that lookup; payload alone is the output vector.
    if (length != DEV_REQ_TIME_SIZE || payload::Size(packet) != DEV_REQ_TIME_SIZE) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevReq<%d> : Packet DataDevReq Request TimeStamp Len Invalid: %d\n",
               length);
        return 0;
    }
    // The eight bytes are handed on in wire order, without a swap to host order.
    payload.assign(payload::Begin(packet), payload::Begin(packet) + DEV_REQ_TIME_SIZE);
    return 1;
}

int32_t CPacketUtil::GetPacketDataDevRes(const PacketBytes& packet, uint8_t& code) {
    if (!HeadHasType(packet, PACKET_TYPE_DEV_RES)) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevRes<%d> : GetPacketFrameType GetPacketDataDevReq Mismatch!\n");
        return 0;
    }
    // As in GetPacketDataDevReq, code is set even if a later check fails, and bit 7 may have
    // either value.
    code = packet[2];
    if ((code & 0x7F) != 0) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevRes<%d> : Packet DataDevRes Res Value Invalid: %d\n",
               code & 0x7F);
        return 0;
    }
    const uint16_t length = wire::HeadLength(packet.data());
    // A response consists of its param byte alone, so any announced payload is refused.
    if (length != 0) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataDevRes<%d> : Packet DataDevRes Request TimeStamp Len Invalid: %d\n",
               length);
        return 0;
    }
    return 1;
}

int32_t CPacketUtil::GetPacketDataRequest(const PacketBytes& packet, DevRequest& request) {
    // Requests and responses share one packet type and differ in bit 0 of param, so a packet
    // accepted here is refused by GetPacketDataResponse and the other way round. The seq in bits
    // 1-3 is not handed out.
    if (!HeadHasType(packet, PACKET_TYPE_REQUEST) || (packet[2] & PACKET_PARAM_RESPONSE) != 0) {
        TL_LOG("%s [ERR] CPacketUtil::GetPacketDataRequest<%d> : GetPacketFrameType GetPacketDataRequest Mismatch!\n");
        return 0;
    }
    const uint16_t length = wire::HeadLength(packet.data());
    // The minimum of 2 makes p[0] and p[1] readable and keeps the body range from running
    // backwards; the exact-size test ensures that length bytes are really there.
    if (length < REQUEST_HEAD_SIZE || !payload::IsExact(packet)) {
        TL_LOG(
            "%s [ERR] CPacketUtil::GetPacketDataRequest<%d> : Packet GetPacketDataRequest Lenth Invalid, "
            "pkt.len=%d, pkt.size=%d\n",
            length, static_cast<int>(packet.size()));
        return 0;
    }
    const uint8_t* p = payload::Begin(packet);
    request.tid = p[0];
    request.command = p[1];
    // The announced length includes tid and command: length 5 gives a 3-byte body, length 2 an
    // empty one.
    request.body.assign(p + REQUEST_HEAD_SIZE, p + length);
    return 1;
}

int32_t CPacketUtil::GetPacketDataResponse(const PacketBytes& packet, DevResponse& response) {
    if (!HeadHasType(packet, PACKET_TYPE_REQUEST) || (packet[2] & PACKET_PARAM_RESPONSE) == 0) {
        TL_LOG(
            "%s [ERR] CPacketUtil::GetPacketDataResponse<%d> : GetPacketFrameType GetPacketDataResponse Mismatch!\n");
        return 0;
    }
    const uint16_t length = wire::HeadLength(packet.data());
    // The same two guards as for a request, needed for the same reads; only the meaning of the
    // second byte differs.
    if (length < REQUEST_HEAD_SIZE || !payload::IsExact(packet)) {
        TL_LOG(
            "%s [ERR] CPacketUtil::GetPacketDataResponse<%d> : Packet GetPacketDataResponse Lenth Invalid, "
            "pkt.len=%d pkt.size=%d\n",
            length, static_cast<int>(packet.size()));
        return 0;
    }
    const uint8_t* p = payload::Begin(packet);
    response.tid = p[0];
    response.result = p[1];
    response.body.assign(p + REQUEST_HEAD_SIZE, p + length);
    return 1;
}

void CPacketUtil::ToGpsRecord(const _tagPacketDataGPS& item, tagYCANGpsData& out) {
    // Also provides the date: when GpsCalendar fails, year to second keep these zeros.
    std::memset(&out, 0, sizeof out);
    uint32_t flags = 0;
    platform::CalendarTime calendar{};
    if (item.time & kGpsTimeValid) {
        flags |= YCAN_GPS_TIME_VALID;
    }
    // This flag follows coordinate2 alone, whereas the data-object form below wants both
    // coordinates valid.
    if (IsValidBit(item.coordinate2)) {
        flags |= YCAN_GPS_COORD2_FLAG;
    }
    if (IsValidBit(item.speed)) {
        flags |= YCAN_GPS_SPEED_FLAG;
    }
    if (IsValidBit(item.course)) {
        flags |= YCAN_GPS_COURSE_FLAG;
    }
    if (IsValidBit(item.height)) {
        flags |= YCAN_GPS_HEIGHT_FLAG;
    }
    out.gpsFlags = flags;
    if (GpsCalendar(item.time, calendar)) {
        SetCalendarFields(calendar, out);
    }
    // The values are converted whether or not their valid bits are set, so a reader has to consult
    // gpsFlags first. An all-zero height field, for example, comes out as -1000.
    out.coordinate2 = static_cast<float>(Coordinate(item.coordinate2));
    out.coordinate1 = static_cast<float>(Coordinate(item.coordinate1));
    // Tenths to units: 523 becomes 52.3.
    out.speed = static_cast<float>(SpeedTenths(item.speed) * 0.1);
    out.course = static_cast<float>(Course(item.course));
    out.height = static_cast<float>(Height(item.height));
}

// Parallel to ToGpsRecord, but with its own flag constants, milliseconds, and values kept in
// double instead of narrowed to float. The channel stays 0, as a GPS item carries none.
bool CPacketUtil::ToDataObj(const _tagPacketDataGPS& item, tagYCANDataObj& out) {
    std::memset(&out, 0, sizeof out);
    out.dataType = YCAN_DATA_GPS;
    tagYCANDataObjGPS& gps = out.payload.gps;
    uint16_t flags = 0;
    platform::CalendarTime calendar{};
    if (item.time & kGpsTimeValid) {
        flags |= YCAN_OBJ_GPS_TIME_VALID;
    }
    // One flag covers the pair, so a single valid coordinate is not enough to set it.
    if (IsValidBit(item.coordinate2) && IsValidBit(item.coordinate1)) {
        flags |= YCAN_OBJ_GPS_COORD_FLAG;
    }
    if (IsValidBit(item.height)) {
        flags |= YCAN_OBJ_GPS_HEIGHT_FLAG;
    }
    if (IsValidBit(item.speed)) {
        flags |= YCAN_OBJ_GPS_SPEED_FLAG;
    }
    if (IsValidBit(item.course)) {
        flags |= YCAN_OBJ_GPS_COURSE_FLAG;
    }
    gps.gpsFlags = flags;
    if (GpsCalendar(item.time, calendar)) {
        SetCalendarFields(calendar, gps);
        // Recovers the part GpsCalendar drops: 1,500,250,999 leaves 250,999 microseconds, hence
        // 250 ms, rounded down.
        gps.millisecond = static_cast<uint16_t>(((item.time & kGpsTimeMask) % 1000000) / 1000);
    }
    gps.coordinate2 = Coordinate(item.coordinate2);
    gps.coordinate1 = Coordinate(item.coordinate1);
    gps.height = Height(item.height);
    // The factor is the single-precision 0.1, widened.
    gps.speed = SpeedTenths(item.speed) * static_cast<double>(0.1f);
    gps.course = Course(item.course);
    return true;
}

void CPacketUtil::ToReceiveRecord(const _tagPacketDataLIN& item, tagYCANLinMsg& out) {
    std::memset(&out, 0, sizeof out);
    out.channel = item.channel;
    // FillLinPayload's return value sets linType, so the type always matches the form that was
    // filled.
    out.linType = FillLinPayload(item, out.payload) ? 1 : 0;
}

bool CPacketUtil::ToDataObj(const _tagPacketDataLIN& item, tagYCANDataObj& out) {
    std::memset(&out, 0, sizeof out);
    out.channel = item.channel;
    // The payload is filled first, and its form then picks the data type; a reader must check
    // dataType before choosing between msg and err.
    out.dataType = FillLinPayload(item, out.payload.lin) ? YCAN_DATA_LIN_ERROR : YCAN_DATA_LIN;
    return true;
}

bool CPacketUtil::ToDataObj(const BusUsageItem& item, tagYCANDataObj& out) {
    std::memset(&out, 0, sizeof out);
    out.dataType = YCAN_DATA_BUS_USAGE;
    out.channel = item.channel;
    // No field conversion is needed because BusUsageItem is the public record type; the channel
    // therefore appears both here and in the object itself.
    out.payload.busUsage = item;
    return true;
}

void CPacketUtil::BuildEmulatorResponse(const DevRequest& request, DevResponse& response) {
    // Echoing the tid lets the peer match the answer to its request.
    response.tid = request.tid;
    // Unknown commands are also answered with success, only without a body; 0 would mean failure.
    response.result = 1;
    response.body.clear();
    char text[kEmulatorTextSize];
    // Stays -1 when no text is made, which keeps the body empty; a length of 0 would still add one
    // zero byte.
    int n = -1;
    switch (request.command) {
        case 1:
            n = std::snprintf(text, sizeof text, "%s", kEmulatorInfo);
            break;
        case 2:
            n = std::snprintf(text, sizeof text, "%s", kEmulatorEmpty);
            break;
        case 4:
            n = std::snprintf(text, sizeof text, "{\r\n\"Size\":%d,\r\n\"Remain\":%d\r\n}", 0, 0);
            break;
        default:  // command 3 and every other: no body
            break;
    }
    // For command 2 the text has 6 characters, so n is 6 and the body 7 bytes.
    if (n >= 0) {
        // The body carries the text's terminating zero.
        response.body.assign(text, text + n + 1);
    }
}

}  // namespace ternlink
