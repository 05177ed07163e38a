// Periodic send lists: per CAN channel, a list kept here until it is sent as a whole
// (reference codes 21-24), single entries sent at once (11, 12), and the device's own
// table read back in pages of JSON and handed out by count and records (31-34).
//
// Threads: application threads, concurrently; the device's stop calls Clear and a
// channel's buffer clear ClearReadBack. Locks: autoSendListMutex_ while a kept list
// is read or changed, autoSendMutex_ while a read-back snapshot is; neither is held
// while packets are sent or the table is asked for, and neither is taken while the
// other is held.
// The channel is checked by the caller (below the model's CAN channels and kChannels).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "protocol/packet_items.h"
#include "ternlink.h"

namespace ternlink {

class DeviceLink;
struct DeviceTimings;

// Appends the entries "Msg<first>" .. "Msg<first + count - 1>" of one page, stopping
// at the first one missing; returns how many were appended (0 when text is not JSON).
int32_t ParseAutoSendPage(uint32_t channel, uint32_t first, uint32_t count, const std::string& text,
                          std::vector<AutoSendItem>& items);

class AutoSendLists {
public:
    static constexpr uint32_t kChannels = 32;

    // timings.autoSendFreshMs: how long a read-back snapshot is reused. Both must
    // outlive the lists.
    AutoSendLists(DeviceLink& link, const DeviceTimings& timings) : link_(link), timings_(timings) {}

    // The list kept here: an entry replaces the one with the same index.
    bool AddAutoSendEntry(uint32_t channel, const tagYCANAutoSend& record);
    bool AddAutoSendEntry(uint32_t channel, const tagYCANAutoSendFD& record);
    // Sends the channel's list; true when it is empty or every packet went out.
    bool ApplyAutoSendList(uint32_t channel);
    // Sends the channel's list with every entry disabled, then forgets it.
    bool ClearAutoSendList(uint32_t channel);
    // Forgets every kept list without sending anything (the device stops).
    void Clear();

    // Single entries, sent at once.
    bool SendAutoSendEntry(uint32_t channel, const tagYCANAutoSend& record);
    bool SendAutoSendEntry(uint32_t channel, const tagYCANAutoSendFD& record);

    // The device's table. kind 0: classic entries, 1: CAN FD entries. The count
    // refreshes a snapshot older than the freshness limit; the copy writes at most as
    // many records as the last count of the kind said.
    bool GetAutoSendCount(uint32_t channel, uint32_t kind, uint32_t& count);
    void CopyAutoSendRecords(uint32_t channel, uint32_t kind, void* destination);
    bool ReadAutoSendTable(uint32_t channel, std::vector<AutoSendItem>& items);
    // Drops the channel's snapshot records (its buffers are cleared).
    void ClearReadBack(uint32_t channel);

private:
    template <typename Record>
    bool AddEntry(uint32_t channel, uint32_t kind, const Record& record);

    DeviceLink& link_;
    const DeviceTimings& timings_;

    platform::Mutex autoSendListMutex_;
    std::array<std::vector<AutoSendListEntry>, kChannels> autoSendList_ TL_GUARDED_BY(autoSendListMutex_){};

    // What the device last reported of its table, per CAN channel.
    struct AutoSendReadBack {
        std::vector<tagYCANAutoSend> can;
        std::vector<tagYCANAutoSendFD> canfd;
        uint64_t lastFetchMs = 0;
        // The counts last handed to the application; a copy writes no more records
        // than the room the caller sized from them.
        uint32_t canCounted = 0;
        uint32_t canfdCounted = 0;
    };
    platform::Mutex autoSendMutex_;
    std::array<AutoSendReadBack, kChannels> autoSendReadBack_ TL_GUARDED_BY(autoSendMutex_){};
};

}  // namespace ternlink
