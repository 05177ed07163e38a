// The settings channel: a reference code selects a setting or a query, a channel
// number the CAN or LIN channel where one is meant, and one data pointer carries the
// value or record. The two tables below are the whole code map: a row names the code,
// the check its arguments get before it runs, and its handler, which either keeps a
// connection setting of the device or hands the call to the service that owns it.
// Adding a code adds a row here and nothing to device.h.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "device/device.h"
#include "device/services/reference_value.h"
#include "log/log.h"
#include "protocol/packet_encoder.h"
#include "transport/byte_order.h"

namespace ternlink {

namespace {

// The most characters of a destination address, so that get code 0 writes at most
// kDestIpBufferSize bytes (the text and its NUL).
constexpr size_t kDestIpMaxChars = 15;
constexpr size_t kDestIpBufferSize = kDestIpMaxChars + 1;

// Four decimal parts of one to three digits, each at most 255, joined by dots.
bool IsDottedIpv4(const char* text, size_t length) {
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.') {
                return false;
            }
            ++i;
        }
        unsigned value = 0;
        size_t digits = 0;
        // The cap of three digits keeps value at 999 or less, so it cannot overflow. A fourth
        // digit stays unread and fails the next test: in "1234.0.0.1" the second part finds '4'
        // where a dot is due.
        while (i < length && text[i] >= '0' && text[i] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        // No digits means an empty part, as in "1..2.3". Leading zeros pass, so "010" counts as
        // the value 10.
        if (digits == 0 || value > 255) {
            return false;
        }
    }
    // Anything left after the fourth part, such as a fifth part or a trailing space, makes the
    // text invalid.
    return i == length;
}

}  // namespace

// A nested class of Device, so its handlers reach the device's members and services
// while device.h only declares that it exists.
struct Device::References {
    using Handler = bool (*)(Device& device, uint32_t channel, void* data);
    // What is checked before the handler runs; a failed check answers 0.
    enum class Check : uint8_t { kNone, kData, kDataCanChannel, kCanChannel, kDataLinChannel };
    // The handler is a plain function pointer, so a lambda in a row must not capture anything; all
    // it needs has to come through device, channel and data.
    struct Entry {
        uint32_t code;
        Check check;
        Handler handler;
    };
    // Setting and querying have separate tables because one code may stand in both with different
    // handlers. The lengths come from the definitions below, so std::size works on the tables only
    // after those.
    static const Entry kSet[];
    static const Entry kGet[];

    // Answers false for an unknown code, for a failed check and for a handler that fails; the
    // caller cannot tell these apart.
    static bool Dispatch(Device& device, const Entry* table, size_t rows, uint32_t channel, uint32_t code, void* data);

    // Connection settings: kept under the device lock, used when the service is next
    // created.
    static bool SetDestIp(Device& d, uint32_t, void* data);
    // Writes up to 16 bytes, the NUL included, so the caller's buffer needs that much room.
    static bool GetDestIp(Device& d, uint32_t, void* data);
    // Reads eight bytes from data, not the four that most numeric settings take.
    static bool SetDevRequestTime(Device& d, uint32_t, void* data);
    static bool GetDeviceCounters(Device& d, uint32_t, void* data);

    // The clients of a TCP server: the running service is asked; a service that
    // accepts no connections answers none.
    static bool GetClientCount(Device& d, uint32_t, void* data);
    // The record serves both ways: the caller fills in index, and the handler fills in port,
    // handle and address.
    static bool GetClientInfo(Device& d, uint32_t, void* data);
    // Takes the same record as GetClientInfo but reads only its handle, so index plays no part in
    // choosing the client.
    static bool SetCloseClient(Device& d, uint32_t, void* data);
};

// Each row's handler is a function of (device, channel, data); most are one call into
// the service that owns the code.
// clang-format off
const Device::References::Entry Device::References::kSet[] = {
    {YCAN_REF_DEST_IP, Check::kData, &SetDestIp},
    {YCAN_REF_DEST_PORT, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        // Setting a port reads 16 bits from data, while the query for the same code writes 32. A
        // caller that reuses one variable for both needs four bytes for it.
        d.destPort_ = ReadValue<uint16_t>(data);
        TL_LOG("%s Device::SetReference<%d> : Set dest port:%d\n", static_cast<int>(d.destPort_));
        return true;
    }},
    {YCAN_REF_SRC_PORT, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        d.srcPort_ = ReadValue<uint16_t>(data);
        TL_LOG("%s Device::SetReference<%d> : Set src port:%d\n", static_cast<int>(d.srcPort_));
        return true;
    }},
    {YCAN_REF_WORK_MODE, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        // The number is stored as given, without a range check. Only 1 counts as server, both in
        // the log text below and in SetCloseClient; every other value is logged as client.
        d.workMode_ = ReadValue<uint32_t>(data);
        TL_LOG("%s Device::SetReference<%d> : Set work mode:%s\n", d.workMode_.load() == 1 ? "Server" : "Client");
        return true;
    }},
    {YCAN_REF_CLOSE_CLIENT, Check::kData, &SetCloseClient},
    {YCAN_REF_NOTHING, Check::kNone, [](Device&, uint32_t, void*) { return true; }},
    {YCAN_REF_MULTICAST_LOOPBACK, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        d.multicastLoopback_ = ReadValue<uint32_t>(data);
        return true;
    }},
    {YCAN_REF_SEND_AUTO_SEND, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        // The type in the cast picks the overload, so this row and its FD twin differ only in the
        // record they read. A cast to the wrong type would still compile and read the caller's
        // memory in the wrong layout.
        return d.autoSend_.SendAutoSendEntry(ch, *static_cast<const tagYCANAutoSend*>(data));
    }},
    {YCAN_REF_SEND_AUTO_SEND_FD, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        return d.autoSend_.SendAutoSendEntry(ch, *static_cast<const tagYCANAutoSendFD*>(data));
    }},
    {YCAN_REF_VERIFY_DEVICE, Check::kData, [](Device& d, uint32_t, void* data) {
        return d.auth_.VerifyDeviceByPass(static_cast<uint8_t*>(data));
    }},
    {YCAN_REF_ADD_AUTO_SEND, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        return d.autoSend_.AddAutoSendEntry(ch, *static_cast<const tagYCANAutoSend*>(data));
    }},
    {YCAN_REF_ADD_AUTO_SEND_FD, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        return d.autoSend_.AddAutoSendEntry(ch, *static_cast<const tagYCANAutoSendFD*>(data));
    }},
    {YCAN_REF_APPLY_AUTO_SEND, Check::kCanChannel, [](Device& d, uint32_t ch, void*) {
        return d.autoSend_.ApplyAutoSendList(ch);
    }},
    {YCAN_REF_CLEAR_AUTO_SEND, Check::kCanChannel, [](Device& d, uint32_t ch, void*) {
        return d.autoSend_.ClearAutoSendList(ch);
    }},
    {YCAN_REF_DEVICE_TIME, Check::kData, &SetDevRequestTime},
    {YCAN_REF_SET_TX_ECHO_ALL, Check::kData, [](Device& d, uint32_t, void* data) {
        // Any non-zero value switches the flag on, and the query reports it as 1: setting 5 reads
        // back as 1. Transmit and TransmitFD load the flag on each call, so a change applies from
        // the next call on.
        d.txEchoAll_.store(ReadValue<uint32_t>(data) > 0);
        return true;
    }},
    {YCAN_REF_CHANNEL_COMMAND, Check::kNone, [](Device& d, uint32_t ch, void*) {
        return d.deviceInfo_.SetChannelCommand(ch);
    }},
    {YCAN_REF_SET_RECV_MERGE, Check::kData, [](Device& d, uint32_t, void* data) {
        d.receive_.SetMerged(ReadValue<uint32_t>(data) > 0);
        return true;
    }},
    {YCAN_REF_DYNAMIC_CFG, Check::kData, [](Device& d, uint32_t ch, void* data) {
        // kData tests only the pointer, so ch arrives as the caller passed it, unlike in the apply
        // row below, where it must be a CAN channel.
        return d.dynamicConfig_.SetDynamicCfg(ch, *static_cast<const tagYCANProperty*>(data));
    }},
    {YCAN_REF_APPLY_DYNAMIC_CFG, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        return d.dynamicConfig_.ApplyDynamicCfg(ch, ReadValue<int32_t>(data));
    }},
};

// Here data is mostly the place for the answer. A number is written as 32 bits even where the
// device keeps a narrower one, so the caller must supply at least four bytes for it.
const Device::References::Entry Device::References::kGet[] = {
    {YCAN_REF_DEST_IP, Check::kData, &GetDestIp},
    {YCAN_REF_DEST_PORT, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        return StoreValue<uint32_t>(data, d.destPort_);
    }},
    {YCAN_REF_SRC_PORT, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        return StoreValue<uint32_t>(data, d.srcPort_);
    }},
    {YCAN_REF_WORK_MODE, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        return StoreValue<uint32_t>(data, d.workMode_.load());
    }},
    {YCAN_REF_CLIENT_COUNT, Check::kData, &GetClientCount},
    {YCAN_REF_CLIENT_INFO, Check::kData, &GetClientInfo},
    {YCAN_REF_NOTHING, Check::kNone, [](Device&, uint32_t, void*) { return true; }},
    {YCAN_REF_MULTICAST_LOOPBACK, Check::kData, [](Device& d, uint32_t, void* data) {
        platform::MutexLock lock(d.deviceMutex_);
        return StoreValue<uint32_t>(data, d.multicastLoopback_);
    }},
    {YCAN_REF_VERIFY_DEVICE, Check::kData, [](Device& d, uint32_t, void* data) {
        // The same call as in the set table, so either entry point can start the verification with
        // the same buffer.
        return d.auth_.VerifyDeviceByPass(static_cast<uint8_t*>(data));
    }},
    // A query the device does not answer: the record's third word is cleared.
    {YCAN_REF_CODE_27, Check::kDataCanChannel, [](Device&, uint32_t, void* data) {
        // Byte offset 8 is the start of the third 32-bit word, so the record must hold at least 12
        // bytes. It is written even though the answer is false.
        StoreValue<uint32_t>(static_cast<uint8_t*>(data) + 8, 0);
        return false;
    }},
    {YCAN_REF_BUS_USAGE, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        return d.receive_.GetBusUsage(ch, *static_cast<tagYCANBusUsage*>(data));
    }},
    {YCAN_REF_CHANNEL_REMAIN, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        // The value goes through a local, and && stops at a failed query, so the caller's memory
        // is untouched when the answer is false. The two auto-send count queries work the same
        // way.
        uint32_t remain = 0;
        return d.deviceInfo_.GetChannelRemain(ch, remain) && StoreValue(data, remain);
    }},
    {YCAN_REF_AUTO_SEND_COUNT, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        uint32_t count = 0;
        // The second argument selects the kind of list: 0 here and in the records query below, 1
        // in the two FD rows.
        return d.autoSend_.GetAutoSendCount(ch, 0, count) && StoreValue(data, count);
    }},
    {YCAN_REF_AUTO_SEND_RECORDS, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        // Only a pointer is passed on, with no size, so the caller must have made room for the
        // records beforehand. The answer is true whatever was copied.
        d.autoSend_.CopyAutoSendRecords(ch, 0, data);
        return true;
    }},
    {YCAN_REF_AUTO_SEND_COUNT_FD, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        uint32_t count = 0;
        return d.autoSend_.GetAutoSendCount(ch, 1, count) && StoreValue(data, count);
    }},
    {YCAN_REF_AUTO_SEND_RECORDS_FD, Check::kDataCanChannel, [](Device& d, uint32_t ch, void* data) {
        d.autoSend_.CopyAutoSendRecords(ch, 1, data);
        return true;
    }},
    {YCAN_REF_STATE_TEXT_1, Check::kData, [](Device& d, uint32_t, void* data) {
        return d.deviceInfo_.GetStateText(1, *static_cast<tagYCANTextBuffer*>(data));
    }},
    {YCAN_REF_STATE_TEXT_2, Check::kData, [](Device& d, uint32_t, void* data) {
        return d.deviceInfo_.GetStateText(2, *static_cast<tagYCANTextBuffer*>(data));
    }},
    {YCAN_REF_STATE_TEXT_3, Check::kData, [](Device& d, uint32_t, void* data) {
        return d.deviceInfo_.GetStateText(3, *static_cast<tagYCANTextBuffer*>(data));
    }},
    {YCAN_REF_STATE_TEXT_4, Check::kData, [](Device& d, uint32_t, void* data) {
        return d.deviceInfo_.GetStateText(4, *static_cast<tagYCANTextBuffer*>(data));
    }},
    {YCAN_REF_GPS_COUNT, Check::kData, [](Device& d, uint32_t, void* data) {
        return StoreValue<uint32_t>(data, d.receive_.GpsCount());
    }},
    {YCAN_REF_GPS_READ, Check::kData, [](Device& d, uint32_t, void* data) {
        // The request carries the buffer, its capacity and the wait time in, and the number of
        // records read out. The answer is true even when nothing was read, so the caller has to
        // look at read.
        auto* request = static_cast<tagYCANGpsRead*>(data);
        request->read = d.receive_.ReadGpsData(request->buffer, request->count, request->waitTime);
        return true;
    }},
    {YCAN_REF_LIN_SIZE, Check::kDataLinChannel, [](Device& d, uint32_t lin, void* data) {
        return d.linChannels_.GetLinSize(lin, data);
    }},
    {YCAN_REF_LIN_REMAIN, Check::kDataLinChannel, [](Device& d, uint32_t lin, void* data) {
        return d.linChannels_.GetLinRemain(lin, data);
    }},
    {YCAN_REF_GET_RECV_MERGE, Check::kData, [](Device& d, uint32_t, void* data) {
        return StoreValue<uint32_t>(data, d.receive_.Merged() ? 1 : 0);
    }},
    {YCAN_REF_GET_TX_ECHO_ALL, Check::kData, [](Device& d, uint32_t, void* data) {
        return StoreValue<uint32_t>(data, d.txEchoAll_.load() ? 1 : 0);
    }},
    {YCAN_REF_DEVICE_COUNTERS, Check::kData, &GetDeviceCounters},
};
// clang-format on

bool Device::SetReference(uint32_t channel, uint32_t refCode, void* data) {
    // The row count is taken from the table itself, so a new row is found without any other
    // change.
    return References::Dispatch(*this, References::kSet, std::size(References::kSet), channel, refCode, data);
}

bool Device::GetReference(uint32_t channel, uint32_t refCode, void* data) {
    return References::Dispatch(*this, References::kGet, std::size(References::kGet), channel, refCode, data);
}

bool Device::References::Dispatch(Device& device, const Entry* table, size_t rows, uint32_t channel, uint32_t code,
                                  void* data) {
    const Entry* end = table + rows;
    // The search is linear and the first match wins, so a second row with the same code in one
    // table would never run.
    const Entry* entry = std::find_if(table, end, [code](const Entry& e) { return e.code == code; });
    if (entry == end) {
        return false;
    }
    // Handlers use data and channel without testing them again, so the check named in the row must
    // cover what its handler touches. There is no default case: a new Check value without a case
    // here would let the handler run unchecked.
    switch (entry->check) {
        case Check::kNone:
            break;
        case Check::kData:
            if (data == nullptr) return false;
            break;
        case Check::kDataCanChannel:
            if (data == nullptr || !device.IsCanChannel(channel)) return false;
            break;
        case Check::kCanChannel:
            if (!device.IsCanChannel(channel)) return false;
            break;
        case Check::kDataLinChannel:
            // For these rows the channel number means a LIN channel and is tested against the LIN
            // range instead of the CAN one.
            if (data == nullptr || !device.IsLinChannel(channel)) return false;
            break;
    }
    return entry->handler(device, channel, data);
}

bool Device::References::SetDestIp(Device& d, uint32_t, void* data) {
    // Only a dotted IPv4 address or an empty text: get code 0 copies the text into a
    // buffer whose size the caller cannot pass. Nothing past the 16th byte is read.
    const auto* text = static_cast<const char*>(data);
    const size_t length = strnlen(text, kDestIpBufferSize);
    // Taken before the test because the refusal message also reads destIp_.
    platform::MutexLock lock(d.deviceMutex_);
    // An empty text passes and clears the stored address. The length test comes first, so a text
    // without a NUL in its first 16 bytes is refused without being parsed.
    if (length > kDestIpMaxChars || (length > 0 && !IsDottedIpv4(text, length))) {
        TL_LOG("%s [ERR] Device::SetReference<%d> : Set dest ip refused, not a dotted IPv4 address, keep:%s\n",
               d.destIp_.c_str());
        return false;
    }
    // The length is passed along, so assign copies just the checked characters and does not look
    // for a NUL itself.
    d.destIp_.assign(text, length);
    TL_LOG("%s Device::SetReference<%d> : Set dest ip:%s\n", d.destIp_.c_str());
    return true;
}

bool Device::References::GetDestIp(Device& d, uint32_t, void* data) {
    platform::MutexLock lock(d.deviceMutex_);
    // The cap keeps the write within 16 bytes whatever destIp_ holds: at most 15 characters, then
    // the NUL at index 15.
    const size_t length = std::min(d.destIp_.size(), kDestIpMaxChars);  // set code 0 keeps it shorter
    std::memcpy(data, d.destIp_.data(), length);
    static_cast<char*>(data)[length] = '\0';
    return true;
}

// A device request that carries a time value and expects no answer.
bool Device::References::SetDevRequestTime(Device& d, uint32_t, void* data) {
    // The value travels in network byte order, most significant byte first: 1 becomes seven zero
    // bytes and then 01.
    const uint64_t wire = cc_htonll(ReadValue<uint64_t>(data));
    uint8_t payload[DEV_REQ_TIME_SIZE];
    // Copies as many bytes as payload has out of the eight in wire, so DEV_REQ_TIME_SIZE must not
    // be larger than 8.
    std::memcpy(payload, &wire, sizeof payload);
    // True means only that the bytes were handed to the service. An empty packet or a refused send
    // answers false.
    return d.SendPacket(CPacketEncoder::BuildPacketDev(true, payload, sizeof payload, 0));
}

// Ten 64-bit counters make 80 bytes. ChannelStats holds the same ten but is padded to 128 by its
// 64-byte alignment, so the two layouts differ and the fields are copied one by one.
static_assert(sizeof(tagYCANChannelCounters) == 80, "tagYCANChannelCounters is part of the interface");
// As many channel records as DeviceStats has channels, 32, take 32 x 80 = 2560 bytes, which leaves
// 128 for everything else in the record.
static_assert(sizeof(tagYCANDeviceCounters) == 2688, "tagYCANDeviceCounters is part of the interface");

bool Device::References::GetDeviceCounters(Device& d, uint32_t, void* data) {
    // Filled in a local record and copied once; each counter is read on its own, so
    // counters that move together may be a moment apart.
    tagYCANDeviceCounters out{};
    // With no channel started the record stays all zero and the answer is still true, so zeros do
    // not prove that counters were read.
    if (d.startedChannels_.load() != 0) {
        const DeviceStats& stats = d.stats_;
        out.txBytes = Read(stats.TxBytes);
        out.txFailedBytes = Read(stats.TxFailedBytes);
        out.rxBytes = Read(stats.RxBytes);
        out.rxMerge = Read(stats.RxMerge);
        out.rxMergeDropped = Read(stats.RxMergeDropped);
        out.appRxMerge = Read(stats.AppRxMerge);
        out.skippedBytes = Read(stats.SkippedBytes);
        out.badCheckPackets = Read(stats.BadCheckPackets);
        out.inflateFailures = Read(stats.InflateFailures);
        out.noWholeFramePackets = Read(stats.NoWholeFramePackets);
        out.partialFramePackets = Read(stats.PartialFramePackets);
        // Goes over the full channel range, not just the channels this device has. stats.channels
        // has 32 elements, so kMaxCanChannels must not exceed that.
        for (uint32_t ch = 0; ch < kMaxCanChannels; ++ch) {
            const ChannelStats& c = stats.channels[ch];
            tagYCANChannelCounters& o = out.channels[ch];
            o.rxCAN = Read(c.RxCAN);
            o.rxCANDropped = Read(c.RxCANDropped);
            o.rxCANFD = Read(c.RxCANFD);
            o.rxCANFDDropped = Read(c.RxCANFDDropped);
            o.txCAN = Read(c.TxCAN);
            o.txCANFD = Read(c.TxCANFD);
            // The names differ on the two sides: the echo fields come from TxCANS and TxCANFDS,
            // while txEcho below is a separate counter.
            o.echoCAN = Read(c.TxCANS);
            o.echoCANFD = Read(c.TxCANFDS);
            o.errors = Read(c.Err);
            o.txEcho = Read(c.TxEcho);
        }
    }
    return StoreValue(data, out);
}

bool Device::References::GetClientCount(Device& d, uint32_t, void* data) {
    uint32_t count = 0;
    {
        // Held across both the test and the call, as in SendBytes, so that a writer taking this
        // lock exclusively cannot swap the service in between. It is released before the caller's
        // memory is written.
        platform::ReaderLock read(d.serviceMutex_);
        // Without a service the count stays 0 and the query still succeeds.
        if (d.service_) {
            count = static_cast<uint32_t>(d.service_->GetClientCount());
        }
    }
    return StoreValue(data, count);
}

bool Device::References::GetClientInfo(Device& d, uint32_t, void* data) {
    auto* info = static_cast<tagYCANClientInfo*>(data);
    const int32_t index = info->index;
    // Holds its own copy of the client's entry, so the fields can be read after the lock is
    // released.
    std::optional<cc_socket_t> client;
    {
        platform::ReaderLock read(d.serviceMutex_);
        if (!d.service_ || index < 0) {
            return false;
        }
        client = d.service_->GetClient(index);
    }
    // No client at that index; the caller's record is left as it was.
    if (!client) {
        return false;
    }
    info->port = client->port;
    // This number is what the caller hands back to SetCloseClient to name the connection, so both
    // sides must convert it the same way.
    info->handle = static_cast<uint32_t>(client->fd);
    static_assert(sizeof info->address == sizeof client->ip);
    std::memcpy(info->address, client->ip, sizeof info->address);
    // Ends the text even if ip filled the whole array; otherwise a caller could read past the
    // field.
    info->address[sizeof info->address - 1] = '\0';
    return true;
}

bool Device::References::SetCloseClient(Device& d, uint32_t, void* data) {
    // Closing clients applies only in server mode. workMode_ is atomic, so it is read here without
    // the device lock.
    if (d.workMode_.load() != 1) {
        return false;
    }
    const uint32_t handle = static_cast<const tagYCANClientInfo*>(data)->handle;
    platform::ReaderLock read(d.serviceMutex_);
    // Only a result of exactly 1 counts as closed; a missing service or any other result answers
    // false.
    return d.service_ && d.service_->CloseClient(static_cast<int32_t>(handle)) == 1;
}

}  // namespace ternlink
