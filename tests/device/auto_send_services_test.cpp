// Periodic send lists: the list kept per channel and sent as a whole, single entries
// sent at once, and the device's table read back in pages of JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/service_fixture.h"

namespace ternlink {
namespace {

using test::Bytes;
using test::FakeDevice;
using test::ResponseTo;
using test::SentPacket;

// Size in bytes of one entry inside an auto-send packet. Entries follow each other without a gap,
// so the second entry's fields start at byte 88, and ten entries fill 880 bytes.
constexpr size_t kItemSize = 88;
// Codes for SetReference. Adding only changes the list kept for the channel; applying and clearing
// send packets built from that list, and the two single-send codes bypass it.
constexpr uint32_t kAdd = YCAN_REF_ADD_AUTO_SEND, kAddFd = YCAN_REF_ADD_AUTO_SEND_FD, kApply = YCAN_REF_APPLY_AUTO_SEND,
                   kClear = YCAN_REF_CLEAR_AUTO_SEND, kSendOne = YCAN_REF_SEND_AUTO_SEND,
                   kSendOneFd = YCAN_REF_SEND_AUTO_SEND_FD;
// Codes for GetReference. A count reads the device's table into a snapshot when the last one is
// too old; the records call then copies from that snapshot, so the count has to come first.
constexpr uint32_t kCount = YCAN_REF_AUTO_SEND_COUNT, kRecords = YCAN_REF_AUTO_SEND_RECORDS,
                   kCountFd = YCAN_REF_AUTO_SEND_COUNT_FD, kRecordsFd = YCAN_REF_AUTO_SEND_RECORDS_FD;

// The identifier is derived from the index, so entry 5 carries 0x105. Fields not set here stay
// zero through the value initialisation.
tagYCANAutoSend Entry(uint16_t index, uint16_t enable = 1) {
    tagYCANAutoSend entry{};
    entry.enable = enable;
    entry.index = index;
    entry.interval = 100;
    entry.frame.frame.id = 0x100 + index;
    entry.frame.frame.length = 8;
    return entry;
}

// Index bytes of the entries of an auto-send packet, in order.
std::vector<int> Indexes(const SentPacket& packet) {
    std::vector<int> out;
    // Steps one whole entry at a time and stops before a partial one, so a payload that is not a
    // multiple of 88 bytes is never read past its end. The index is the first byte of an entry.
    for (size_t at = 0; at + kItemSize <= packet.payload.size(); at += kItemSize) {
        out.push_back(packet.payload[at]);
    }
    return out;
}

// Drives the sending side against a fake that answers nothing. The fake is declared before the
// device, so it is built first and destroyed last.
class AutoSendList : public test::ServiceTest {
protected:
    void SetUp() override { StartQuiet(device); }

    // Packets sent after the first `before` ones. That number must not exceed what was sent so
    // far, or the start iterator would lie past the end.
    std::vector<SentPacket> SentSince(size_t before) {
        auto sent = peer.Sent();
        return std::vector<SentPacket>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end());
    }

    FakeDevice peer{fakes, {}};
    Device device{48, 0, 0, fakes.Environment()};
};

// One index is one slot, shared by CAN and CAN FD entries. Three adds for index 5 leave one entry,
// the last, which its length of 64 tells apart from the CAN entry's 8.
TEST_F(AutoSendList, EntriesOfOneIndexReplaceEachOtherWhateverTheirKind) {
    auto can = Entry(5);
    ASSERT_TRUE(device.SetReference(0, kAdd, &can));
    ASSERT_TRUE(device.SetReference(0, kAdd, &can));
    tagYCANAutoSendFD fd{};
    fd.enable = 1;
    fd.index = 5;
    fd.frame.frame.length = 64;
    ASSERT_TRUE(device.SetReference(0, kAddFd, &fd));
    ASSERT_TRUE(device.SetReference(0, kApply, nullptr));
    const auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(Indexes(sent[0]), std::vector<int>{5});
    // The frame begins at byte 8 of the entry, and its length sits at byte 15 of the frame.
    EXPECT_EQ(sent[0].payload[8 + 15], 64) << "the CAN FD entry won";

    // Index 32 is the first one refused; the single-send test below shows 31 accepted.
    can.index = 32;
    EXPECT_FALSE(device.SetReference(0, kAdd, &can));
    EXPECT_FALSE(device.SetReference(2, kAdd, &fd)) << "a channel the model lacks";
    EXPECT_FALSE(device.SetReference(0, kAddFd, nullptr));
}

TEST_F(AutoSendList, ApplySendsTheListInOrderTenEntriesAPacket) {
    for (uint16_t index : {3, 1, 2}) {
        auto entry = Entry(index);
        ASSERT_TRUE(device.SetReference(1, kAdd, &entry));
    }
    ASSERT_TRUE(device.SetReference(1, kApply, nullptr));
    auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 0x02);
    // The order of adding is kept, not sorted by index.
    EXPECT_EQ(Indexes(sent[0]), (std::vector<int>{3, 1, 2}));

    // Indexes 1, 2 and 3 are in the list already and get replaced, so it holds 25 entries and not
    // 28. They go out as 10, 10 and 5.
    for (uint16_t index = 0; index < 25; ++index) {
        auto entry = Entry(index);
        ASSERT_TRUE(device.SetReference(1, kAdd, &entry));
    }
    ASSERT_TRUE(device.SetReference(1, kApply, nullptr)) << "applying does not consume the list";
    // Skips the packet of the first apply.
    sent = SentSince(1);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(Indexes(sent[0]).size(), 10u);
    EXPECT_EQ(Indexes(sent[1]).size(), 10u);
    EXPECT_EQ(Indexes(sent[2]).size(), 5u);
}

TEST_F(AutoSendList, RefusedPacketEndsTheApplyAndKeepsTheList) {
    for (uint16_t index = 0; index < 25; ++index) {
        auto entry = Entry(index);
        ASSERT_TRUE(device.SetReference(0, kAdd, &entry));
    }
    {
        std::scoped_lock lock(fakes.log->mutex);
        // The 25 entries need three packets: the first is accepted and the second refused, which
        // must make the whole apply fail.
        fakes.log->acceptSends = 1;
    }
    EXPECT_FALSE(device.SetReference(0, kApply, nullptr));
    EXPECT_EQ(peer.Sent().size(), 1u) << "nothing after the refused packet";
    {
        std::scoped_lock lock(fakes.log->mutex);
        // Lifts the limit again. The next apply starts from the first entry, not from where the
        // failed one stopped, so its three packets bring the total to 1 + 3 = 4.
        fakes.log->acceptSends = -1;
    }
    EXPECT_TRUE(device.SetReference(0, kApply, nullptr));
    EXPECT_EQ(peer.Sent().size(), 4u);
}

TEST_F(AutoSendList, ClearSendsEveryEntryDisabledThenForgetsThem) {
    // Applying or clearing an empty list succeeds, although no packet goes out.
    EXPECT_TRUE(device.SetReference(0, kApply, nullptr));
    EXPECT_TRUE(device.SetReference(0, kClear, nullptr));
    EXPECT_TRUE(peer.Sent().empty()) << "an empty list sends nothing";

    for (uint16_t index : {7, 8}) {
        auto entry = Entry(index);
        ASSERT_TRUE(device.SetReference(0, kAdd, &entry));
    }
    ASSERT_TRUE(device.SetReference(0, kClear, nullptr));
    auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Indexes(sent[0]), (std::vector<int>{7, 8}));
    EXPECT_EQ(sent[0].payload[1], 0) << "disabled";
    // Byte 1 of an entry is its enable flag, so the second entry's flag is at 88 + 1 = 89.
    EXPECT_EQ(sent[0].payload[kItemSize + 1], 0);
    ASSERT_TRUE(device.SetReference(0, kApply, nullptr));
    EXPECT_EQ(peer.Sent().size(), 1u) << "the list is empty now";
    EXPECT_FALSE(device.SetReference(2, kClear, nullptr));
}

TEST_F(AutoSendList, StopForgetsTheKeptListsOfEveryChannel) {
    // Both channels get an entry, so a list that outlived the stop would show up: channel 0 would
    // send a packet of its own, and channel 1 would send index 3 along with 9.
    for (uint32_t channel : {0u, 1u}) {
        auto entry = Entry(3);
        ASSERT_TRUE(device.SetReference(channel, kAdd, &entry));
    }
    ASSERT_TRUE(device.ResetCAN(0));  // the last started channel: the device stops
    StartQuiet(device);
    auto entry = Entry(9);
    ASSERT_TRUE(device.SetReference(1, kAdd, &entry));
    for (uint32_t channel : {0u, 1u}) {
        EXPECT_TRUE(device.SetReference(channel, kApply, nullptr));
    }
    const auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 1u) << "channel 0 has nothing left to send";
    EXPECT_EQ(Indexes(sent[0]), (std::vector<int>{9})) << "only the entry added after the restart";
}

TEST_F(AutoSendList, SingleEntriesGoOutAtOnceWithoutTheList) {
    auto can = Entry(4);
    ASSERT_TRUE(device.SetReference(0, kSendOne, &can));
    // Enable stays 0 here, and the entry is sent all the same.
    tagYCANAutoSendFD fd{};
    fd.index = 31;
    ASSERT_TRUE(device.SetReference(1, kSendOneFd, &fd));
    // Refused before anything is sent, which is why only two packets are counted below.
    fd.index = 32;
    EXPECT_FALSE(device.SetReference(1, kSendOneFd, &fd));
    auto sent = peer.Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Indexes(sent[0]), std::vector<int>{4});
    EXPECT_EQ(Indexes(sent[1]), std::vector<int>{31});
    // Byte 14 of the frame holds the channel, just before the length.
    EXPECT_EQ(sent[1].payload[8 + 14], 1) << "channel 1";
    ASSERT_TRUE(device.SetReference(0, kApply, nullptr));
    EXPECT_EQ(peer.Sent().size(), 2u) << "the list was not touched";
    {
        std::scoped_lock lock(fakes.log->mutex);
        fakes.log->refuseSends = true;
    }
    EXPECT_FALSE(device.SetReference(0, kSendOne, &can));
}

// ---- read-back ----

// One JSON entry of the device's table.
std::string Msg(int k, int enable, int id, int flag, int period, int unit, const std::string& data = "[1,2,3]") {
    // Numbers are written in decimal, so an id of 0x100 appears as 256. The data text is inserted
    // as it is and may be any JSON value, which lets a test pass a longer array.
    return "\"Msg" + std::to_string(k) + "\":{\"Enable\":" + std::to_string(enable) +
           ",\"PeriodUnit\":" + std::to_string(unit) + ",\"Period\":" + std::to_string(period) +
           ",\"MsgID\":" + std::to_string(id) + ",\"MsgFlag\":" + std::to_string(flag) + ",\"MsgData\":" + data + "}";
}

// Drives the reading side: the fake serves the device's table from `pages`, and each test fills
// them before it asks for a count.
class AutoSendReadBack : public test::ServiceTest {
protected:
    // Answers each page request with pages[offset / 4] (a page that is missing: "{}").
    void SetUp() override {
        peer = std::make_unique<FakeDevice>(fakes, [this](const SentPacket& packet) -> std::vector<Bytes> {
            // Other packets get no answer.
            if (!packet.IsRequest() || packet.Command() != 3) {
                return {};
            }
            const std::string body = packet.BodyText();
            // The 9 skips the characters of "Offset": including quotes and colon; atoi then stops
            // at the comma. Offset 4 therefore selects page 1.
            const int offset = std::atoi(body.c_str() + body.find("\"Offset\":") + 9);
            std::scoped_lock lock(pagesMutex);
            const size_t page = static_cast<size_t>(offset / 4);
            return {ResponseTo(packet, result.load(), page < pages.size() ? pages[page] : std::string("{}"))};
        });
        StartQuiet(device);
    }
    // The fake's handler uses the fixture's pages, mutex and result through `this`, so the fake is
    // destroyed while they still exist.
    void TearDown() override { peer.reset(); }

    void SetPages(std::vector<std::string> texts) {
        std::scoped_lock lock(pagesMutex);
        pages = std::move(texts);
    }

    uint32_t Count(uint32_t code, uint32_t channel = 0) {
        // A start value that no test expects, so a count that was never written cannot pass for a
        // real one.
        uint32_t count = 999;
        EXPECT_TRUE(device.GetReference(channel, code, &count));
        return count;
    }

    std::mutex pagesMutex;  // guards pages
    std::vector<std::string> pages;
    // Result code put in each answer: 1 lets the read-back succeed, 0 makes it fail.
    std::atomic<uint8_t> result{1};
    std::unique_ptr<FakeDevice> peer;
    Device device{48, 0, 0, fakes.Environment()};
};

TEST_F(AutoSendReadBack, TableIsReadInPagesOfFourAndSortedByKind) {
    // Flag 0x10 marks a CAN FD entry, so entries 1 and 4 go to one list and 0, 2, 3 and 5 to the
    // other. A full first page leads to a request for the next; the second holds only two entries
    // and ends the reading.
    SetPages({"{" + Msg(0, 1, 0x100, 0, 10, 0) + "," + Msg(1, 1, 0x101, 0x10, 10, 0) + "," +
                  Msg(2, 1, 0x102, 0, 10, 0) + "," + Msg(3, 1, 0x103, 0, 10, 0) + "}",
              "{" + Msg(4, 1, 0x104, 0x10, 10, 0) + "," + Msg(5, 1, 0x105, 0, 10, 0) + "}"});
    EXPECT_EQ(Count(kCount, 1), 4u);
    EXPECT_EQ(Count(kCountFd, 1), 2u);
    const auto requests = peer->Requests();
    ASSERT_EQ(requests.size(), 2u) << "the second page was short; the second count used the snapshot";
    EXPECT_EQ(requests[0].Body(), test::TextBytes("{\r\n\"Chn\":1,\r\n\"Offset\":0,\r\n\"Num\":4\r\n}"));
    EXPECT_EQ(requests[1].Body(), test::TextBytes("{\r\n\"Chn\":1,\r\n\"Offset\":4,\r\n\"Num\":4\r\n}"));

    tagYCANAutoSend can[4];
    ASSERT_TRUE(device.GetReference(1, kRecords, can));
    EXPECT_EQ(can[0].frame.frame.id, 0x100u);
    EXPECT_EQ(can[3].frame.frame.id, 0x105u);
    // The index is the entry's number in the device's table, not its place in the sorted list.
    EXPECT_EQ(can[3].index, 5);
    tagYCANAutoSendFD fd[2];
    ASSERT_TRUE(device.GetReference(1, kRecordsFd, fd));
    EXPECT_EQ(fd[0].index, 1);
    EXPECT_EQ(fd[1].frame.frame.id, 0x104u);
    EXPECT_EQ(Count(kCount, 1), 4u);
    EXPECT_EQ(peer->Requests().size(), 2u) << "a count soon after the read-back sends nothing";
}

TEST_F(AutoSendReadBack, EntriesConvertIntoPublicRecords) {
    // Seventy values from 256 to 325, too many for a frame and each too big for a byte. Element 63
    // is 319, or 0x13F, whose low 8 bits are 63.
    std::string seventy = "[";
    for (int i = 0; i < 70; ++i) {
        seventy += std::to_string(256 + i) + (i < 69 ? "," : "]");
    }
    // Entry 0 has flag 0x40, for an extended identifier, and period unit 1, which turns 1000 into
    // an interval of 100. Entry 1 has unit 0, so its 100 stays 100.
    SetPages({"{" + Msg(0, 1, 0x123, 0x40, 1000, 1) + "," + Msg(1, 1, 0x200, 0, 100, 0) + "," +
              Msg(2, 0, 0x300, 0, 100, 0) + "," + Msg(3, 1, 0x400, 0x10, -1, 0, seventy) + "}"});
    EXPECT_EQ(Count(kCount), 2u) << "the disabled entry is in neither list";
    EXPECT_EQ(Count(kCountFd), 1u);
    tagYCANAutoSend can[2];
    ASSERT_TRUE(device.GetReference(0, kRecords, can));
    EXPECT_EQ(can[0].interval, 100u) << "tenths";
    EXPECT_EQ(can[0].frame.frame.id, 0x80000123u) << "extended identifier";
    EXPECT_EQ(can[0].frame.frame.length, 3);
    EXPECT_EQ(can[0].frame.frame.data[2], 3);
    EXPECT_EQ(can[1].interval, 100u);
    tagYCANAutoSendFD fd;
    ASSERT_TRUE(device.GetReference(0, kRecordsFd, &fd));
    EXPECT_EQ(fd.frame.frame.length, 64) << "at most 64 data bytes";
    EXPECT_EQ(fd.frame.frame.data[63], 63) << "low 8 bits";
    EXPECT_EQ(fd.interval, 0xFFFFFFFFu) << "the period sign-extended, low 32 bits";
}

TEST_F(AutoSendReadBack, OddAnswersEndTheReadingWithWhatWasRead) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        uint32_t count;
        size_t requests;
    };
    // A missing number ends the page, but an entry of the wrong shape is only passed over: in the
    // last case Msg0 and Msg1 do not count, while Msg2 still does despite its odd data and id.
    // Even an unreadable first page gives a successful count of 0.
    const Case cases[] = {
        {"first page not JSON", {"Msg0=1"}, 0, 1},
        {"second page not JSON",
         {"{" + Msg(0, 1, 1, 0, 1, 0) + "," + Msg(1, 1, 2, 0, 1, 0) + "," + Msg(2, 1, 3, 0, 1, 0) + "," +
              Msg(3, 1, 4, 0, 1, 0) + "}",
          "{\"Msg4\":"},
         4,
         2},
        {"a gap ends the page", {"{" + Msg(0, 1, 1, 0, 1, 0) + "," + Msg(2, 1, 3, 0, 1, 0) + "}"}, 1, 1},
        {"entries of the wrong shape",
         {"{\"Msg0\":7,\"Msg1\":{\"Enable\":\"1\"},\"Msg2\":{\"Enable\":1,"
          "\"MsgData\":{\"a\":1},\"MsgID\":1e30}}"},
         1,
         1},
    };
    Device::RequestTimings timings = Quick();
    // With no time of freshness, each count reads the table again instead of reusing the previous
    // case's snapshot.
    timings.autoSendFreshMs = 0;
    device.SetRequestTimingsForTesting(timings);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetPages(c.pages);
        // Requests add up over the cases, so each case compares only the difference.
        const size_t before = peer->Requests().size();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // past the snapshot's age
        EXPECT_EQ(Count(kCount), c.count);
        EXPECT_EQ(peer->Requests().size() - before, c.requests);
    }
}

TEST_F(AutoSendReadBack, FailedReadBackKeepsTheLastSnapshot) {
    SetPages({"{" + Msg(0, 1, 0x10, 0, 1, 0) + "," + Msg(1, 1, 0x11, 0, 1, 0) + "}"});
    ASSERT_EQ(Count(kCount), 2u);
    Device::RequestTimings timings = Quick();
    timings.autoSendFreshMs = 0;
    device.SetRequestTimingsForTesting(timings);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Changed only after a good read-back, so there is a snapshot to keep. The failed count must
    // leave the caller's variable alone, and the records still come from the earlier table.
    result = 0;
    uint32_t count = 999;
    EXPECT_FALSE(device.GetReference(0, kCount, &count));
    EXPECT_EQ(count, 999u);
    tagYCANAutoSend can[2]{};
    ASSERT_TRUE(device.GetReference(0, kRecords, can));
    EXPECT_EQ(can[1].frame.frame.id, 0x11u);
}

TEST_F(AutoSendReadBack, CopyNeverWritesMoreThanTheLastCountSaid) {
    SetPages({"{" + Msg(0, 1, 0x10, 0, 1, 0) + "}"});
    ASSERT_EQ(Count(kCount), 1u);
    Device::RequestTimings timings = Quick();
    timings.autoSendFreshMs = 0;
    device.SetRequestTimingsForTesting(timings);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The table grows from one entry to three after the caller was told 1 and made room for one
    // record.
    SetPages({"{" + Msg(0, 1, 0x20, 0, 1, 0) + "," + Msg(1, 1, 0x21, 0, 1, 0) + "," + Msg(2, 1, 0x22, 0, 1, 0) + "}"});
    ASSERT_EQ(Count(kCountFd), 0u);  // refreshes the snapshot behind the CAN count's back

    // The guard lies right behind the single record and is as large as the two extra entries, so
    // copying all three would overwrite its 0xCC bytes.
    struct {
        tagYCANAutoSend records[1];
        uint8_t guard[2 * sizeof(tagYCANAutoSend)];
    } room;
    std::memset(&room, 0xCC, sizeof room);
    ASSERT_TRUE(device.GetReference(0, kRecords, room.records));
    // The content is from the new snapshot; only the number of records is held to the earlier
    // count.
    EXPECT_EQ(room.records[0].frame.frame.id, 0x20u);
    for (uint8_t b : room.guard) {
        ASSERT_EQ(b, 0xCC) << "written past the room the count announced";
    }
}

TEST_F(AutoSendReadBack, ClearBufferEmptiesTheSnapshotButNotItsAge) {
    SetPages({"{" + Msg(0, 1, 0x10, 0, 1, 0) + "}"});
    ASSERT_EQ(Count(kCount), 1u);
    device.ClearBuffer(0);
    // The emptied snapshot still counts as fresh, so the answer is 0 without a second request,
    // although the device's table holds an entry.
    EXPECT_EQ(Count(kCount), 0u);
    EXPECT_EQ(peer->Requests().size(), 1u);
    tagYCANAutoSend none;
    std::memset(&none, 0xCC, sizeof none);
    ASSERT_TRUE(device.GetReference(0, kRecords, &none));
    // The copy succeeds but writes nothing: both bytes of the index keep their 0xCC fill.
    EXPECT_EQ(none.index, 0xCCCC);
}

}  // namespace
}  // namespace ternlink
