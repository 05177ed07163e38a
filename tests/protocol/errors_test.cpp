/*
 * Runs error items through two conversions, one giving a channel error record and one giving a
 * data object, and compares the results and the logged lines with a table. A row supplies the data
 * bytes and the channel; ErrorItem makes a CAN or CAN FD item of them and CheckCase feeds that
 * item to both conversions. The last two tests work outside the table, on items that must be
 * refused and on the counter limits behind the node state.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/packet_util.h"
#include "test_support.h"

namespace ternlink {
namespace {

using test::LogCapture;
using Lines = std::vector<std::string>;

// One row: the input, then what the record must hold, then what the object must hold. The counters
// have separate columns because the two results can differ: "bus off" has data[3] = 7 and data[4]
// = 255, which the record reports as 7 and 255 but the object as 255 and 255.
struct ErrorCase {
    const char* name;
    std::vector<uint8_t> data;  // the item's data bytes; len = their number
    uint8_t channel;
    // channel error record
    uint32_t errCode;
    uint8_t errDetail;
    uint8_t infoRx, infoTx;
    // Lines the conversion must log, in order; {} means that it must log nothing.
    Lines infoLog;
    // data object
    uint8_t errType, errSubType, nodeState, objRx, objTx;
    Lines objLog;
};

// Expected in the rows whose errType comes out as 0. The conversion still returns true for them.
// These strings must stay above kCases: objects at namespace scope in one source file are
// initialized in order of definition, and the table is built from them.
const std::string kInvalid =
    "[ERR] CPacketUtil::CANErrorData2YCANDataObj<#> : Error Frame Generate invalid ErrData.errType = 0, ";
// Expected in the rows whose record ends up with errCode 0; that conversion returns true as well.
const std::string kCodeZero = "[ERR] CPacketUtil::CANErrorData2YcanErrInfo<#> : Error Flag with err code = 0, data[0]=";
const std::string kObj = "[ERR] CPacketUtil::CANErrorData2YCANDataObj<#> : ";

// clang-format off
const ErrorCase kCases[] = {
    // every row of the error-record table, with the data object beside it
    {"E1 01", {0xE1, 0x01, 0, 0, 0}, 0,  4, 0x00, 0, 0, {},  1, 1, 1, 0, 0, {}},
    {"E1 02 on channel 3", {0xE1, 0x02, 0, 0, 0}, 3,  4, 0xC3, 0, 0, {},  1, 2, 1, 0, 0, {}},
    {"E1 02 on channel 35", {0xE1, 0x02, 0, 0, 0}, 35,  4, 0xC3, 0, 0, {},  1, 2, 1, 0, 0, {}},
    {"E1 04 counters 10 20", {0xE1, 0x04, 0, 10, 20}, 0,  4, 0xC8, 10, 20, {},  1, 3, 1, 10, 20, {}},
    {"E1 08", {0xE1, 0x08, 0, 0, 0}, 0,  4, 0x40, 0, 0, {},  1, 4, 1, 0, 0, {}},
    {"E1 10", {0xE1, 0x10, 0, 0, 0}, 0,  4, 0x80, 0, 0, {},  1, 5, 1, 0, 0, {}},
    {"E1 20", {0xE1, 0x20, 0, 0, 0}, 0,  4, 0xDC, 0, 0, {},  1, 6, 1, 0, 0, {}},
    {"E1 40", {0xE1, 0x40, 0, 0, 0}, 0,  1, 0x00, 0, 0, {},  2, 2, 1, 0, 0, {}},
    {"E1 80", {0xE1, 0x80, 0, 0, 0}, 0,  1, 0x00, 0, 0, {},  2, 2, 1, 0, 0, {}},
    {"E1 03", {0xE1, 0x03, 0, 0, 0}, 0,  0x10, 0x00, 0, 0, {},  0, 8, 1, 0, 0,
     {kObj + "ErrCode:0xE1,sub:0x03, unkown bus errcode, will be ignored\n",
      kInvalid + "data[0...2]=0xE1 0x03 0x00 RxErr:0 TxErr:0\n"}},
    {"E2", {0xE2, 0, 0, 1, 2}, 0,  2, 0x00, 1, 2, {},  1, 8, 0, 1, 2, {}},
    {"E3", {0xE3, 0, 0, 0, 0}, 0,  4, 0xD6, 0, 0, {},  1, 8, 0, 0, 0, {}},
    {"E4", {0xE4}, 0,  0x20, 0x00, 0, 0, {},  1, 8, 0, 0, 0, {kObj + "ErrCode:0xE4, NodeState:BusOff\n"}},
    {"E5", {0xE5, 0, 0, 0, 0}, 0,  4, 0xDC, 0, 0, {},  1, 6, 0, 0, 0, {}},
    {"E6 sub 5", {0xE6, 0x00, 0x05, 0, 0}, 0,  0, 0x00, 0, 0, {kCodeZero + "0xE6\n"},  2, 4, 0, 0, 0, {}},
    {"FF", {0xFF, 0, 0, 0, 0}, 0,  4, 0xC0, 0, 0, {},  0, 0, 0, 0, 0,
     {kObj + "Unkown ErrCode:0xFF, will be ignored\n", kInvalid + "data[0...2]=0xFF 0x00 0x00 RxErr:0 TxErr:0\n"}},
    {"E8", {0xE8, 0, 0, 0, 0}, 0,  0xE8, 0x00, 0, 0, {},  0, 0, 0, 0, 0,
     {kObj + "Unkown ErrCode:0xE8, will be ignored\n", kInvalid + "data[0...2]=0xE8 0x00 0x00 RxErr:0 TxErr:0\n"}},
    {"00", {0x00, 0, 0, 0, 0}, 0,  0, 0x00, 0, 0, {kCodeZero + "0x00\n"},  0, 0, 0, 0, 0,
     {kInvalid + "data[0...2]=0x00 0x00 0x00 RxErr:0 TxErr:0\n"}},
    // sub-codes of the data object
    {"E6 sub 1", {0xE6, 0, 1}, 0,  0, 0, 0, 0, {kCodeZero + "0xE6\n"},  2, 1, 0, 0, 0, {}},
    {"E6 sub 3", {0xE6, 0, 3}, 0,  0, 0, 0, 0, {kCodeZero + "0xE6\n"},  2, 3, 0, 0, 0, {}},
    {"E6 sub 4", {0xE6, 0, 4}, 0,  0, 0, 0, 0, {kCodeZero + "0xE6\n"},  2, 4, 0, 0, 0, {}},
    {"E6 sub 9", {0xE6, 0, 9}, 0,  0, 0, 0, 0, {kCodeZero + "0xE6\n"},  2, 0, 0, 0, 0,
     {kObj + "ErrCode:0xE6, Controler Error, unkown sub code:0x09 , will be ignored\n"}},
    {"E7 sub 1", {0xE7, 0, 1}, 0,  0xE7, 0, 0, 0, {},  3, 1, 0, 0, 0, {}},
    {"E7 sub 2", {0xE7, 0, 2}, 0,  0xE7, 0, 0, 0, {},  3, 2, 0, 0, 0, {}},
    {"E7 sub 3", {0xE7, 0, 3}, 0,  0xE7, 0, 0, 0, {},  3, 0, 0, 0, 0,
     {kObj + "ErrCode:0xE7, Device Error, unkown sub code:0x03 , will be ignored\n"}},
    // node states from the counters
    {"warning", {0xE1, 0x01, 0, 100, 5}, 0,  4, 0, 100, 5, {},  1, 1, 2, 100, 5, {}},
    {"passive", {0xE1, 0x01, 0, 128, 5}, 0,  4, 0, 128, 5, {},  1, 1, 3, 128, 5, {}},
    {"bus off", {0xE1, 0x01, 0, 7, 255}, 0,  4, 0, 7, 255, {},  1, 1, 4, 255, 255, {}},
    // bytes at or beyond len read as 0
    {"len 1", {0xE1}, 0,  0x10, 0, 0, 0, {},  0, 8, 1, 0, 0,
     {kObj + "ErrCode:0xE1,sub:0x00, unkown bus errcode, will be ignored\n",
      kInvalid + "data[0...2]=0xE1 0x00 0x00 RxErr:0 TxErr:0\n"}},
    {"len 4", {0xE1, 0x04, 0, 9}, 0,  4, 0xC8, 9, 0, {},  1, 3, 1, 9, 0, {}},
};
// clang-format on

template <typename Item>
Item ErrorItem(const ErrorCase& c) {
    Item item{};
    item.timestamp = 0xABCDEF;
    // The error bit. Without it both conversions return false.
    item.flags = 0x0080;
    item.channel = c.channel;
    item.len = static_cast<uint8_t>(c.data.size());
    // A stray read shows up in the results: in row "len 1" the sub-code must be logged as 0x00,
    // while reading past len would give 0x77.
    std::memset(item.data, 0x77, sizeof item.data);  // bytes past len must not be read
    // Nothing checks the size here, so a row must not hold more bytes than the smaller item type
    // has room for. The longest rows have 5.
    std::memcpy(item.data, c.data.data(), c.data.size());
    return item;
}

template <typename Item>
void CheckCase(const ErrorCase& c) {
    const Item item = ErrorItem<Item>(c);
    {
        tagYCAN_CHANNEL_ERR_INFO info;
        LogCapture log;
        // A failed ASSERT leaves just this function: the object half of the row is skipped, but
        // the caller's loop goes on with the next row.
        ASSERT_TRUE(CPacketUtil::CANErrorData2YcanErrInfo(item, item.data, info));
        EXPECT_EQ(info.errorCode, c.errCode);
        EXPECT_EQ(info.errorDetail, c.errDetail);
        EXPECT_EQ(info.rxErrorCount, c.infoRx);
        EXPECT_EQ(info.txErrorCount, c.infoTx);
        EXPECT_EQ(info.reserved, 0);
        EXPECT_EQ(log.MaskedLines(), c.infoLog);
    }
    {
        tagYCANDataObj obj;
        // The fill makes a byte that the conversion leaves unwritten visible to the zero check
        // below.
        std::memset(&obj, 0xAA, sizeof obj);
        LogCapture log;
        ASSERT_TRUE(CPacketUtil::CANErrorData2YCANDataObj(item, item.data, obj));
        EXPECT_EQ(obj.dataType, 2);
        EXPECT_EQ(obj.channel, c.channel);
        EXPECT_EQ(obj.payload.err.timestamp, 0xABCDEFu);
        EXPECT_EQ(obj.payload.err.errorType, c.errType);
        EXPECT_EQ(obj.payload.err.errorSubType, c.errSubType);
        EXPECT_EQ(obj.payload.err.nodeState, c.nodeState);
        EXPECT_EQ(obj.payload.err.rxErrorCount, c.objRx);
        EXPECT_EQ(obj.payload.err.txErrorCount, c.objTx);
        uint8_t raw[sizeof obj];
        std::memcpy(raw, &obj, sizeof obj);
        // Offsets 21 to 99, 79 bytes, lie past the error fields and must have been cleared, not
        // left at 0xAA.
        EXPECT_EQ(std::vector<uint8_t>(raw + 21, raw + 100), std::vector<uint8_t>(79, 0));
        EXPECT_EQ(log.MaskedLines(), c.objLog);
    }
}

TEST(ErrorFrames, ConvertByTheCodeTables) {
    for (const ErrorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CheckCase<_tagPacketDataCAN>(c);
    }
}

// Reuses the table unchanged, so the result must not depend on which of the two item types carries
// the bytes.
TEST(ErrorFrames, CanFdItemsConvertTheSameWay) {
    for (const ErrorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CheckCase<_tagPacketDataCANFD>(c);
    }
}

// The item has a known code and a length of 1, so the missing error bit is the reason for the
// first two refusals. Both outputs start as 0xAA and are checked after all four calls.
TEST(ErrorFrames, ItemsWithoutTheErrorBitOrDataAreRefusedUntouched) {
    _tagPacketDataCAN item{};
    item.flags = 0x0040;
    item.len = 1;
    item.data[0] = 0xE1;
    tagYCAN_CHANNEL_ERR_INFO info;
    std::memset(&info, 0xAA, sizeof info);
    tagYCANDataObj obj;
    std::memset(&obj, 0xAA, sizeof obj);
    EXPECT_FALSE(CPacketUtil::CANErrorData2YcanErrInfo(item, item.data, info));
    EXPECT_FALSE(CPacketUtil::CANErrorData2YCANDataObj(item, item.data, obj));
    // With the error bit set, the null data pointer is what must cause the refusal.
    item.flags = 0x0080;
    EXPECT_FALSE(CPacketUtil::CANErrorData2YcanErrInfo(item, nullptr, info));
    EXPECT_FALSE(CPacketUtil::CANErrorData2YCANDataObj(item, nullptr, obj));
    EXPECT_EQ(info.errorCode, 0xAAAAAAAAu);
    EXPECT_EQ(obj.dataType, 0xAA);
}

// The higher counter decides: state 2 starts at 97, 3 at 128 and 4 at 255. The counters are not
// added up, since 96 and 96 still give 1. The arguments are tx, then rx, the reverse of their
// order in the data bytes.
TEST(ErrorFrames, NodeStateFollowsTheCounterThresholds) {
    struct {
        uint8_t tx, rx, state;
    } cases[] = {{0, 0, 1},   {96, 96, 1}, {97, 0, 2},    {0, 97, 2},  {127, 127, 2},
                 {128, 0, 3}, {0, 128, 3}, {254, 254, 3}, {255, 0, 4}, {0, 255, 4}};
    // The casts to int make a failure print numbers; a uint8_t would be streamed as a character.
    for (const auto& c : cases) {
        EXPECT_EQ(CPacketUtil::GetNodeState(c.tx, c.rx), c.state) << int(c.tx) << "/" << int(c.rx);
    }
}

}  // namespace
}  // namespace ternlink
