// The exported functions through the shared library: the handle scheme and the
// answers for handles that address nothing.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "ternlink.h"

namespace {

// Every export that takes a handle, called with that handle and harmless arguments.
std::vector<std::pair<const char*, std::function<uintptr_t(uintptr_t)>>> HandleCalls() {
    // Static storage lets the lambdas below use these objects without a capture and keeps them
    // alive after the list is returned. It also zeroes them, so the UDS request, for one, has null
    // data and length 0.
    static tagYCANRxFrame rx[4];
    static tagYCANRxFrameFD rxfd[4];
    static tagYCANTxFrame tx[1];
    static tagYCANTxFrameFD txfd[1];
    static tagYCANDataObj objs[2];
    static tagYCANLinMsg lin[2];
    static tagYCAN_DEVICE_INF inf;
    static tagYCAN_CHANNEL_ERR_INFO err;
    static tagYCAN_CHANNEL_STATUS status;
    static tagYCANLinInit linInit;
    static tagYCANLinPublish pub[1];
    static tagYCANLinSubscribe sub[1];
    static tagYCANUdsRequest udsReq;
    static tagYCANUdsResponse udsRes;
    static tagYCANUdsCtrlRequest ctrlReq;
    static tagYCANUdsCtrlResponse ctrlRes;
    static uint8_t buffer[16];
    return {
        {"CloseDevice", [](uintptr_t h) { return YCAN_CloseDevice(h); }},
        {"GetDeviceInf", [](uintptr_t h) { return YCAN_GetDeviceInf(h, &inf); }},
        {"InitCAN", [](uintptr_t h) { return YCAN_InitCAN(h, 0, nullptr); }},
        {"StartCAN", [](uintptr_t h) { return YCAN_StartCAN(h); }},
        {"ResetCAN", [](uintptr_t h) { return YCAN_ResetCAN(h); }},
        {"ClearBuffer", [](uintptr_t h) { return YCAN_ClearBuffer(h); }},
        {"ReadChannelErrInfo", [](uintptr_t h) { return YCAN_ReadChannelErrInfo(h, &err); }},
        {"ReadChannelStatus", [](uintptr_t h) { return YCAN_ReadChannelStatus(h, &status); }},
        {"Transmit", [](uintptr_t h) { return YCAN_Transmit(h, tx, 1); }},
        {"Receive", [](uintptr_t h) { return YCAN_Receive(h, rx, 4, 0); }},
        {"TransmitFD", [](uintptr_t h) { return YCAN_TransmitFD(h, txfd, 1); }},
        {"ReceiveFD", [](uintptr_t h) { return YCAN_ReceiveFD(h, rxfd, 4, 0); }},
        {"GetReceiveNum", [](uintptr_t h) { return YCAN_GetReceiveNum(h, 0); }},
        {"InitLIN", [](uintptr_t h) { return YCAN_InitLIN(h, 0, &linInit); }},
        {"StartLIN", [](uintptr_t h) { return YCAN_StartLIN(h); }},
        {"ResetLIN", [](uintptr_t h) { return YCAN_ResetLIN(h); }},
        {"TransmitLIN", [](uintptr_t h) { return YCAN_TransmitLIN(h, lin, 1); }},
        {"GetLINReceiveNum", [](uintptr_t h) { return YCAN_GetLINReceiveNum(h); }},
        {"ReceiveLIN", [](uintptr_t h) { return YCAN_ReceiveLIN(h, lin, 2, 0); }},
        {"TransmitData", [](uintptr_t h) { return YCAN_TransmitData(h, objs, 1); }},
        {"ReceiveData", [](uintptr_t h) { return YCAN_ReceiveData(h, objs, 2, 0); }},
        {"UDS_Request", [](uintptr_t h) { return YCAN_UDS_Request(h, &udsReq, &udsRes, buffer, sizeof buffer); }},
        {"UDS_Control", [](uintptr_t h) { return YCAN_UDS_Control(h, &ctrlReq, &ctrlRes); }},
        {"SetLINSubscribe", [](uintptr_t h) { return YCAN_SetLINSubscribe(h, sub, 1); }},
        {"SetLINPublish", [](uintptr_t h) { return YCAN_SetLINPublish(h, pub, 1); }},
    };
}

// Runs the whole list against three kinds of dead handle: zero, one whose low 32 bits are zero,
// and the device and channel handles of a device that has been closed.
TEST(Exports, HandleZeroAndClosedHandlesAnswerZero) {
    for (auto& [name, call] : HandleCalls()) {
        EXPECT_EQ(call(0), 0u) << name;
        EXPECT_EQ(call(0x7FFF0000000000ull), 0u) << name << ": only the low 32 bits count";
    }
    // A handle is the type shifted by 16, the index shifted by 8, and the channel in the low byte.
    // Type 52 is 0x34, so index 7 gives 0x340700, and channel 1 of that device is 0x340701.
    const YCANDeviceHandle dev = YCAN_OpenDevice(52, 7, 0);
    ASSERT_EQ(dev, 0x340700u);
    // The close must come before the second pass, which expects 0 from CloseDevice as well.
    ASSERT_EQ(YCAN_CloseDevice(dev), 1u);
    for (auto& [name, call] : HandleCalls()) {
        EXPECT_EQ(call(dev), 0u) << name;
        EXPECT_EQ(call(dev | 1), 0u) << name << " on a channel handle of the closed device";
    }
}

// Follows one device from open to close and checks how handles are put together, cut and looked
// up. The steps build on each other: the port check needs both opens, and the last calls need the
// close.
TEST(Exports, HandleScheme) {
    const YCANDeviceHandle dev = YCAN_OpenDevice(48, 0, 0);
    ASSERT_EQ(dev, 0x300000u);
    EXPECT_EQ(YCAN_OpenDevice(48, 0, 5555), dev) << "a second open returns the same handle";
    EXPECT_EQ(YCAN_InitCAN(dev, 1, nullptr), 0x300001u);
    // 300 is 0x12C; its low byte 0x2C goes into the handle.
    EXPECT_EQ(YCAN_InitCAN(dev, 300, nullptr), 0x30002Cu) << "the channel is cut, not checked";
    EXPECT_EQ(YCAN_InitCAN(0x310000, 1, nullptr), 0u) << "device 49/0 is not open";
    // 200 is far beyond the channels of the device, but the lookup goes by type and index, so the
    // call still succeeds.
    EXPECT_EQ(YCAN_ClearBuffer(dev | 200), 1u) << "any channel of an open device";

    uint32_t port = 0;
    EXPECT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_SRC_PORT, &port), 1u);
    EXPECT_EQ(port, 0u) << "not the 5555 of the second open";
    EXPECT_EQ(YCAN_GetReference(48, 1, 0, YCAN_REF_SRC_PORT, &port), 0u);
    EXPECT_EQ(YCAN_SetReference(48, 1, 0, YCAN_REF_SRC_PORT, &port), 0u);

    // The index has 8 bits in the handle. 256 shifted by 8 is 0x10000, which would spill into the
    // type and give 0x310000, the handle of device 49/0.
    EXPECT_EQ(YCAN_OpenDevice(48, 256, 0), 0u) << "an index a handle cannot carry";
    EXPECT_EQ(YCAN_CloseDevice(dev), 1u);
    // One close is enough although the device was opened twice: opens are not counted. The
    // settings go with the device, so the read below fails too.
    EXPECT_EQ(YCAN_CloseDevice(dev), 0u);
    EXPECT_EQ(YCAN_GetReference(48, 0, 0, YCAN_REF_SRC_PORT, &port), 0u);
}

// The answer is 0 whether the argument is a real address or null.
TEST(Exports, StubsAnswerZero) {
    int anything = 1;
    EXPECT_EQ(GetIProperty(&anything), 0u);
    EXPECT_EQ(ReleaseIProperty(nullptr), 0u);
    EXPECT_EQ(YCAN_SetLINSlaveMsg(&anything), 0u);
    EXPECT_EQ(YCAN_ClearLINSlaveMsg(nullptr), 0u);
}

}  // namespace
