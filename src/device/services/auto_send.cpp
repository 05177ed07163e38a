/*
 * Keeps two separate sets of per-channel state for periodic sending. Records added by the
 * application gather in a kept list, which is turned into packets and sent when it is applied;
 * single entries bypass that list and go straight to the link. In the other direction the device's
 * table is fetched as JSON pages, parsed into items and sorted by frame kind into a snapshot. A
 * count must be taken from that snapshot before its records are copied, because the copy is
 * limited by the count.
 */
#include "device/services/auto_send.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "device/device_environment.h"
#include "device/device_link.h"
#include "device/requests/json_body.h"
#include "device/requests/request_channel.h"
#include "device/requests/request_commands.h"
#include "platform/clock.h"
#include "protocol/packet_encoder.h"

namespace ternlink {

namespace {
constexpr uint32_t kTableSize = 32;  // entries of a device's table per channel
constexpr uint32_t kPageSize = 4;    // entries asked for per request
constexpr uint16_t kItemPeriodTenths = 0x0002;
constexpr uint16_t kFrameFlagFd = 0x0010;
constexpr int kMsgDataMax = 64;

AutoSendItem ToAutoSendItem(uint32_t channel, uint32_t index, const cJSON* entry) {
    AutoSendItem item{};
    item.index = static_cast<uint8_t>(index);
    item.enable = static_cast<uint8_t>(JsonNumber(entry, "Enable"));
    if (JsonNumber(entry, "PeriodUnit") != 0) {
        item.itemFlags |= kItemPeriodTenths;
    }
    // The period is a 32-bit value, sign-extended into the 64-bit time stamp.
    const auto period = static_cast<int32_t>(static_cast<uint32_t>(JsonNumber(entry, "Period")));
    // A Period of 4294967295 becomes -1 and so a time stamp with all 64 bits set, while 1000 stays
    // 1000.
    item.frame.timestamp = static_cast<uint64_t>(static_cast<int64_t>(period));
    item.frame.id = static_cast<uint32_t>(JsonNumber(entry, "MsgID"));
    item.frame.flags = static_cast<uint16_t>(JsonNumber(entry, "MsgFlag"));
    item.frame.channel = static_cast<uint8_t>(channel);
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(entry, "MsgData");
    if (cJSON_IsArray(data)) {
        // Array elements beyond 64 are dropped, and len is set from the clipped number, so it
        // matches the bytes written.
        const int n = std::min(cJSON_GetArraySize(data), kMsgDataMax);
        for (int i = 0; i < n; ++i) {
            item.frame.data[i] = static_cast<uint8_t>(JsonInteger(cJSON_GetArrayItem(data, i)));
        }
        item.frame.len = static_cast<uint8_t>(n);
    }
    return item;
}
}  // namespace

int32_t ParseAutoSendPage(uint32_t channel, uint32_t first, uint32_t count, const std::string& text,
                          std::vector<AutoSendItem>& items) {
    const JsonPtr root = ParseJson(text);
    if (!root) {
        return 0;
    }
    int32_t appended = 0;
    for (uint32_t k = first; k < first + count; ++k) {
        char name[16];
        // Names follow the table index, not the position in the page: first 4 and count 4 look for
        // Msg4 to Msg7.
        std::snprintf(name, sizeof name, "Msg%u", k);
        const cJSON* entry = cJSON_GetObjectItemCaseSensitive(root.get(), name);
        // A gap ends the page even if later names exist, so the result is the unbroken run from
        // first, which ReadAutoSendTable adds to its offset.
        if (entry == nullptr) {
            break;
        }
        items.push_back(ToAutoSendItem(channel, k, entry));
        ++appended;
    }
    return appended;
}

// ---- the list kept here ----

template <typename Record>
bool AutoSendLists::AddEntry(uint32_t channel, uint32_t kind, const Record& record) {
    if (record.index >= kTableSize) {
        return false;
    }
    AutoSendListEntry entry{};
    entry.kind = kind;
    std::memcpy(&entry.record, &record, sizeof record);
    platform::MutexLock lock(autoSendListMutex_);
    std::vector<AutoSendListEntry>& list = autoSendList_[channel];
    // Both record forms keep their index at the same offset.
    auto same = std::find_if(list.begin(), list.end(),
                             [&record](const AutoSendListEntry& e) { return e.record.can.index == record.index; });
    // The kind is not compared: a CAN FD record with index 5 replaces a classic one with index 5,
    // kind included, so a list holds one entry per index and at most 32 in all.
    if (same != list.end()) {
        *same = entry;
    } else {
        list.push_back(entry);
    }
    return true;
}

// The overload picks the kind, 0 here and 1 for CAN FD below, the same numbers GetAutoSendCount
// takes.
bool AutoSendLists::AddAutoSendEntry(uint32_t channel, const tagYCANAutoSend& record) {
    return AddEntry(channel, 0, record);
}

bool AutoSendLists::AddAutoSendEntry(uint32_t channel, const tagYCANAutoSendFD& record) {
    return AddEntry(channel, 1, record);
}

// Works on a copy so that the mutex is free during sending; an entry added meanwhile waits for the
// next call. The kept list is not emptied and can be applied again.
bool AutoSendLists::ApplyAutoSendList(uint32_t channel) {
    std::vector<AutoSendListEntry> list;
    {
        platform::MutexLock lock(autoSendListMutex_);
        list = autoSendList_[channel];
    }
    if (list.empty()) {
        return true;
    }
    for (const PacketBytes& packet :
         CPacketEncoder::BuildPacketAutoSendList(static_cast<uint8_t>(channel), list, link_.TxEchoAll())) {
        // The first failure ends the sending, but packets before it have already gone out, so
        // false does not mean that nothing was sent.
        if (!link_.SendPacket(packet)) {
            return false;
        }
    }
    return true;
}

// Only entries in the kept list are disabled; one sent through SendAutoSendEntry alone is not
// covered. The first lock ends before ApplyAutoSendList takes the same mutex, and the list is
// emptied even when sending failed, which only the result tells.
bool AutoSendLists::ClearAutoSendList(uint32_t channel) {
    {
        platform::MutexLock lock(autoSendListMutex_);
        for (AutoSendListEntry& entry : autoSendList_[channel]) {
            // CAN FD entries are disabled through the classic form too, which relies on enable
            // having the same place in both.
            entry.record.can.enable = 0;
        }
    }
    const bool ok = ApplyAutoSendList(channel);
    platform::MutexLock lock(autoSendListMutex_);
    autoSendList_[channel].clear();
    return ok;
}

void AutoSendLists::Clear() {
    platform::MutexLock lock(autoSendListMutex_);
    for (auto& list : autoSendList_) {
        list.clear();
    }
}

// ---- single entries, sent at once ----

bool AutoSendLists::SendAutoSendEntry(uint32_t channel, const tagYCANAutoSend& record) {
    // An index of 32 or more fails before a packet is built. The kept list is not updated, so
    // applying it later can send another record for the same index.
    return record.index < kTableSize && link_.SendPacket(CPacketEncoder::BuildPacketAutoSendCAN(
                                            static_cast<uint8_t>(channel), record, link_.TxEchoAll()));
}

bool AutoSendLists::SendAutoSendEntry(uint32_t channel, const tagYCANAutoSendFD& record) {
    return record.index < kTableSize && link_.SendPacket(CPacketEncoder::BuildPacketAutoSendCANFD(
                                            static_cast<uint8_t>(channel), record, link_.TxEchoAll()));
}

// ---- the device's table, read back ----

bool AutoSendLists::ReadAutoSendTable(uint32_t channel, std::vector<AutoSendItem>& items) {
    // Emptied first, so after a failed request items holds just the pages read before it.
    items.clear();
    uint32_t offset = 0;
    while (offset < kTableSize) {
        const uint32_t num = std::min(kPageSize, kTableSize - offset);
        char body[96];
        std::snprintf(body, sizeof body, "{\r\n\"Chn\":%d,\r\n\"Offset\":%d,\r\n\"Num\":%d\r\n}",
                      static_cast<int>(channel), static_cast<int>(offset), static_cast<int>(num));
        std::string text;
        if (!link_.Requests().RequestText(kCommandAutoSendTable, TextBody(body, true), text)) {
            return false;
        }
        const int32_t got = ParseAutoSendPage(channel, offset, num, text, items);
        offset += static_cast<uint32_t>(got);
        // A short page marks the end of the table: with 6 entries, offset 0 yields 4 and offset 4
        // yields 2, and no third request is made. A full table takes 8 requests. A text that is
        // not JSON counts as 0 entries and ends the reading with true.
        if (got == 0 || static_cast<uint32_t>(got) < num) {
            break;
        }
    }
    return true;
}

// Refreshes the channel's snapshot when it is older than the freshness limit, then
// reports the number of entries of the kind.
bool AutoSendLists::GetAutoSendCount(uint32_t channel, uint32_t kind, uint32_t& count) {
    const uint64_t now = platform::SteadyMs();
    bool stale = false;
    {
        platform::MutexLock lock(autoSendMutex_);
        const uint64_t last = autoSendReadBack_[channel].lastFetchMs;
        // A fetch time of 0 means never fetched, whatever the clock reads.
        stale = last == 0 || now - last > timings_.autoSendFreshMs;
    }
    if (stale) {
        std::vector<AutoSendItem> items;
        // The request runs without the lock, so two callers may both fetch and the later one
        // replaces the snapshot. On failure the old records and their time stay, and the next call
        // asks again.
        if (!ReadAutoSendTable(channel, items)) {
            return false;
        }
        platform::MutexLock lock(autoSendMutex_);
        AutoSendReadBack& readBack = autoSendReadBack_[channel];
        readBack.can.clear();
        readBack.canfd.clear();
        // At least 1, because 0 is reserved for never fetched. The clock is read again so that the
        // age counts from the answer, not from the request.
        readBack.lastFetchMs = std::max<uint64_t>(platform::SteadyMs(), 1);
        uint8_t itemChannel = 0;
        for (const AutoSendItem& item : items) {
            // Disabled entries are left out, so both the counts and the copied records cover
            // enabled ones only.
            if (item.enable == 0) {
                continue;
            }
            if (item.frame.flags & kFrameFlagFd) {
                CPacketEncoder::ToAutoSendRecord(item, readBack.canfd.emplace_back(), itemChannel);
            } else {
                CPacketEncoder::ToAutoSendRecord(item, readBack.can.emplace_back(), itemChannel);
            }
        }
    }
    platform::MutexLock lock(autoSendMutex_);
    AutoSendReadBack& readBack = autoSendReadBack_[channel];
    if (kind == 0) {
        // The number is stored under the same lock that reads the size, so a later copy is held to
        // exactly what this caller was told.
        count = readBack.canCounted = static_cast<uint32_t>(readBack.can.size());
    } else {
        count = readBack.canfdCounted = static_cast<uint32_t>(readBack.canfd.size());
    }
    return true;
}

// Writes the snapshot's records, at most as many as the last count of the kind said.
void AutoSendLists::CopyAutoSendRecords(uint32_t channel, uint32_t kind, void* destination) {
    platform::MutexLock lock(autoSendMutex_);
    const AutoSendReadBack& readBack = autoSendReadBack_[channel];
    const auto copy = [destination](const auto& records, uint32_t counted) {
        // With 3 counted and 5 records after a refresh, 3 are written; with 2 left, just 2, and
        // the rest of destination stays untouched.
        const size_t n = std::min<size_t>(records.size(), counted);
        // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
        if (n != 0) {
            std::memcpy(destination, records.data(), n * sizeof records[0]);
        }
    };
    if (kind == 0) {
        copy(readBack.can, readBack.canCounted);
    } else {
        copy(readBack.canfd, readBack.canfdCounted);
    }
}

// The fetch time is kept, so until the snapshot goes stale GetAutoSendCount reports 0 without
// asking the device.
void AutoSendLists::ClearReadBack(uint32_t channel) {
    platform::MutexLock lock(autoSendMutex_);
    autoSendReadBack_[channel].can.clear();
    autoSendReadBack_[channel].canfd.clear();
}

}  // namespace ternlink
