// UDS diagnostics run by the device: the request body, positive and negative answers,
// the caller's data buffer, status polling while no answer has come, control commands
// and odd answers, with the test playing the device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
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

// Drives a Device through UDS_Request and UDS_Control against a scripted FakeDevice and checks the
// return values, the response record, the bytes sent and the log lines. A test first installs the
// peer, often through Play or Answer, which also start the device, then makes its calls and reads
// the recorded packets through RequestsOf. Commands 15, 16 and 17 are a request, a status poll and
// a control. A poll answered with Status 1 keeps a pending request waiting, so tests that depend
// on polling shorten the period before they start the device.
constexpr uint8_t kUdsRequest = 15, kUdsStatus = 16, kUdsControl = 17;

// The record keeps the caller's data pointer, not a copy, so the array must outlive the
// UDS_Request call. Length is taken as given even when data is null, which two tests rely on.
tagYCANUdsRequest Request(const uint8_t* data, uint32_t length, uint32_t reqId = 7) {
    tagYCANUdsRequest request{};
    request.ReqID = reqId;
    request.Chn = 0;
    request.FrameType = 1;
    request.SrcAddr = 0x701;
    request.DstAddr = 0x709;
    request.SID = 0x10;
    request.Timeout = 1000;
    request.EnhancedTimeout = 5000;
    request.SessionFlags = 0x01;
    request.Version = 2;
    request.MaxDataLen = 8;
    request.FillByte = 0xCC;
    request.FCTimeout = 1000;
    request.Data = data;
    request.DateLen = length;
    return request;
}

// The device's answer to a UDS request: JSON, a zero byte, the raw data.
Bytes UdsAnswer(const std::string& json, const Bytes& raw) {
    // TextBytes ends the text with the zero byte itself, so the raw bytes can follow directly.
    Bytes body = test::TextBytes(json);
    body.insert(body.end(), raw.begin(), raw.end());
    return body;
}

// Fixture that pairs one Device with one scripted peer. The base class holds the fakes, so they
// are built before the device that takes its environment from them and destroyed after it.
class Uds : public test::ServiceTest {
protected:
    // answer: the body for a UDS request (none: stay silent); status: the Status
    // number answered to every status request.
    void Play(std::function<std::vector<Bytes>(const SentPacket&)> onUds, int status = 1) {
        // The handler takes copies of onUds and status because it goes on running after Play has
        // returned and its parameters are gone.
        peer = std::make_unique<FakeDevice>(fakes, [onUds, status](const SentPacket& packet) -> std::vector<Bytes> {
            if (!packet.IsRequest()) {
                return {};
            }
            switch (packet.Command()) {
                case kUdsRequest:
                    // An empty function means silence. The check is needed because calling an
                    // empty std::function throws.
                    return onUds ? onUds(packet) : std::vector<Bytes>{};
                case kUdsStatus:
                    return {ResponseTo(packet, 1, "{\"Status\":" + std::to_string(status) + "}")};
                case kUdsControl:
                    return {ResponseTo(packet, 1, std::string("{\"Status\":4}"))};
                default:
                    return {};
            }
        });
        // The peer is in place before the device starts, so it sees whatever the device sends from
        // then on.
        StartQuiet(device);
    }
    void Answer(uint8_t result, const Bytes& body, int status = 1) {
        Play([result,
              body](const SentPacket& packet) -> std::vector<Bytes> { return {ResponseTo(packet, result, body)}; },
             status);
    }
    // Members are destroyed in reverse order, which would take the device first. Resetting here
    // removes the peer while the device still exists.
    void TearDown() override { peer.reset(); }

    // Filters what the peer recorded, keeping its order, so back() is the latest request of that
    // command. The peer must have been installed first.
    std::vector<SentPacket> RequestsOf(uint8_t command) {
        std::vector<SentPacket> out;
        for (const SentPacket& request : peer->Requests()) {
            if (request.Command() == command) {
                out.push_back(request);
            }
        }
        return out;
    }

    std::unique_ptr<FakeDevice> peer;
    Device device{48, 0, 0, fakes.Environment()};
};

TEST_F(Uds, RequestBodyIsTheJsonAZeroAndTheData) {
    Answer(1, UdsAnswer("{\"Status\":0,\"RespType\":1,\"SID\":80,\"DateLen\":0}", {}));
    const uint8_t data[2] = {0x10, 0x03};
    const auto request = Request(data, 2);
    tagYCANUdsResponse response{};
    ASSERT_EQ(device.UDS_Request(&request, &response, nullptr, 0), 1u);
    const auto sent = RequestsOf(kUdsRequest);
    ASSERT_EQ(sent.size(), 1u);
    // The numbers are the decimal form of what Request() sets: 0x701 is 1793, 0x709 is 1801, SID
    // 0x10 is 16 and fill byte 0xCC is 204. SessionFlags 0x01 shows up as ChkAnyNegResp 1 with
    // WaitIfSuppressResp 0.
    const std::string json =
        "{\"ReqID\":7,\"Chn\":0,\"FrameType\":1,\"SrcAddr\":1793,\"DstAddr\":1801,\"SuppressResp\":0,\"SID\":16,"
        "\"DateLen\":2,\"SessionParam\":{\"Timeout\":1000,\"EnhancedTimeout\":5000,\"ChkAnyNegResp\":1,"
        "\"WaitIfSuppressResp\":0},\"ISO15765Param\":{\"Version\":2,\"MaxDataLen\":8,\"LocalStMin\":0,"
        "\"BlockSize\":0,\"FillByte\":204,\"Ext\":0,\"IsModifyEcuStMin\":0,\"RemoteStMin\":0,\"FCTimeout\":1000}}";
    EXPECT_EQ(sent[0].Body(), UdsAnswer(json, {0x10, 0x03}));
    // Three more than the JSON: the zero byte and the two data bytes.
    EXPECT_EQ(sent[0].Body().size(), json.size() + 3);
    EXPECT_TRUE(RequestsOf(kUdsStatus).empty()) << "answered within the first period";

    const auto noData = Request(nullptr, 3);
    ASSERT_EQ(device.UDS_Request(&noData, nullptr, nullptr, 0), 1u);
    const Bytes body = RequestsOf(kUdsRequest).back().Body();
    EXPECT_EQ(Bytes(body.end() - 4, body.end()), Bytes(4, 0)) << "the zero, then three zero bytes for null data";
    EXPECT_EQ(device.UDS_Request(nullptr, &response, nullptr, 0), 0u);
}

TEST_F(Uds, PositiveAnswerFillsTheRecordAndTheBufferThatFits) {
    const Bytes raw{0x50, 0x03, 0x00, 0x32, 0x01, 0xF4};
    Answer(1, UdsAnswer("{\"Status\":0,\"RespType\":1,\"SID\":80,\"DateLen\":6}", raw));
    const auto request = Request(nullptr, 0);
    struct Case {
        uint32_t size;
        uint32_t result;
        bool copied;
    };
    // The answer has 6 data bytes. Sizes 6 and 64 hold them and give 1; size 5 does not, so the
    // call returns 5 and copies nothing, yet the record is still filled in, including the DateLen
    // that tells the caller how much room is needed.
    for (const Case& c : {Case{6, 1, true}, Case{64, 1, true}, Case{5, 5, false}}) {
        tagYCANUdsResponse response;
        // Filling with 0xEE first shows that the zeros expected below were written by the call and
        // were not there before.
        std::memset(&response, 0xEE, sizeof response);
        uint8_t buffer[64];
        std::memset(buffer, 0xAA, sizeof buffer);
        EXPECT_EQ(device.UDS_Request(&request, &response, buffer, c.size), c.result) << c.size;
        EXPECT_EQ(response.Status, 0);
        EXPECT_EQ(response.reserved1[5], 0);
        EXPECT_EQ(response.RespType, 1);
        EXPECT_EQ(response.u.pos.SID, 0x50);
        // EXPECT_EQ binds its arguments by reference, which a packed field does not allow, so the
        // value goes through a local.
        const uint32_t dateLen = response.u.pos.DateLen;  // unaligned in the packed record
        EXPECT_EQ(dateLen, 6u);
        EXPECT_EQ(Bytes(buffer, buffer + 6) == raw, c.copied) << c.size;
        // Holds for size 64 too: the copy is as long as the data, not as long as the buffer.
        EXPECT_EQ(buffer[6], 0xAA);
    }
    tagYCANUdsResponse response{};
    EXPECT_EQ(device.UDS_Request(&request, &response, nullptr, 0), 1u) << "no buffer: nothing to copy";
}

TEST_F(Uds, NegativeAnswerAndNonZeroStatus) {
    std::atomic<int> form{0};
    Play([&form](const SentPacket& packet) -> std::vector<Bytes> {
        // One handler serves both halves of the test; form picks the answer. In decimal, 127, 34
        // and 49 are the 0x7F, 0x22 and 0x31 checked below.
        const char* json = form.load() == 0 ? "{\"Status\":0,\"RespType\":0,\"NegCode\":127,\"SID\":34,\"NegErr\":49}"
                                            : "{\"Status\":3,\"RespType\":1,\"SID\":80,\"DateLen\":6}";
        return {ResponseTo(packet, 1, UdsAnswer(json, {1, 2}))};
    });
    const auto request = Request(nullptr, 0);
    tagYCANUdsResponse response{};
    uint8_t buffer[8] = {};
    ASSERT_EQ(device.UDS_Request(&request, &response, buffer, 1), 1u) << "negative: no data copied, no size check";
    EXPECT_EQ(response.RespType, 0);
    EXPECT_EQ(response.u.neg.NegCode, 0x7F);
    EXPECT_EQ(response.u.neg.SID, 0x22);
    EXPECT_EQ(response.u.neg.NegErr, 0x31);
    EXPECT_EQ(buffer[0], 0);

    form = 1;
    std::memset(&response, 0xEE, sizeof response);
    // Still 1 with a one-byte buffer and DateLen 6: a non-zero Status skips the size check as well
    // as the rest of the record.
    ASSERT_EQ(device.UDS_Request(&request, &response, buffer, 1), 1u);
    EXPECT_EQ(response.Status, 3);
    EXPECT_EQ(response.RespType, 1);
    EXPECT_EQ(response.u.pos.SID, 0xEE) << "only Status and RespType with a non-zero status";
}

TEST_F(Uds, DeviceThatKeepsRunningUsesUpAllWaitPeriods) {
    Device::RequestTimings timings = Quick();
    // At 1 ms the 200 periods take about 0.2 s; the 300 ms that Quick sets would make them 60 s.
    timings.udsPeriodMs = 1;
    device.SetRequestTimingsForTesting(timings);
    // No UDS handler, so the request itself stays unanswered while each status poll is told 1,
    // still running.
    Play({}, 1);
    const auto request = Request(nullptr, 0);
    tagYCANUdsResponse response{};
    EXPECT_EQ(device.UDS_Request(&request, &response, nullptr, 0), 0u);
    const auto polls = RequestsOf(kUdsStatus);
    EXPECT_EQ(polls.size(), 200u);
    EXPECT_EQ(polls[0].Body(), test::TextBytes("{\"ReqID\":7}"));
    EXPECT_EQ(logs.Count("[ERR] Device::UDSRequest<"), 0u) << "gives up without a message";
}

// Status 2 ends the wait at the first poll instead of after 200, and unlike running out of periods
// it leaves two error lines: one with the status number, one saying that no response came.
TEST_F(Uds, StatusOtherThanRunningEndsTheWait) {
    Device::RequestTimings timings = Quick();
    timings.udsPeriodMs = 1;
    device.SetRequestTimingsForTesting(timings);
    Play({}, 2);
    const auto request = Request(nullptr, 0);
    EXPECT_EQ(device.UDS_Request(&request, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(RequestsOf(kUdsStatus).size(), 1u);
    const auto lines = logs.Matching("[ERR] Device::UDSRequest<");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" : GetUdsStatus status=2 \n"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" : not receive response\n"), std::string::npos) << lines[1];
}

TEST_F(Uds, FailingStatusRequestEndsTheRequest) {
    Device::RequestTimings timings = Quick();
    timings.udsPeriodMs = 1;
    device.SetRequestTimingsForTesting(timings);
    // Play answers status polls with result 1, so this test installs its own peer that refuses
    // them with result 0, and then has to start the device itself.
    peer = std::make_unique<FakeDevice>(fakes, [](const SentPacket& packet) -> std::vector<Bytes> {
        if (packet.IsRequest() && packet.Command() == kUdsStatus) {
            return {ResponseTo(packet, 0, std::string("{}"))};
        }
        return {};
    });
    StartQuiet(device);
    const auto request = Request(nullptr, 0);
    EXPECT_EQ(device.UDS_Request(&request, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(logs.Count(" : GetUdsStatus result error\n"), 1u);
    EXPECT_EQ(logs.Count(" : GetUdsStatus failed\n"), 1u);
}

TEST_F(Uds, UnusableAnswersAreRefusedWithTheirMessage) {
    struct Case {
        uint8_t result;
        Bytes body;
        const char* line;
    };
    // The rows go from the outside in: a refused result, no body, text without its zero byte, an
    // empty JSON text, and JSON that does not parse. The first three are reported by UDSRequest,
    // the last two by UDS_Request. The % stands for the part of the log line that is not compared.
    const Case cases[] = {
        {0, UdsAnswer("{\"Status\":0}", {}), "Device::UDSRequest<%> : UDSRequest response result error\n"},
        {1, {}, "Device::UDSRequest<%> : UDSRequest response data empty\n"},
        {1, test::TextBytes("{\"Status\":0}", false),
         "Device::UDSRequest<%> : UDSRequest response data format error\n"},
        {1, Bytes{0}, "Device::UDS_Request<%> : response json parse error\n"},
        {1, UdsAnswer("[oops", {1}), "Device::UDS_Request<%> : response json parse error\n"},
    };
    std::atomic<size_t> which{0};
    Play([&](const SentPacket& packet) -> std::vector<Bytes> {
        const Case& c = cases[which.load()];
        return {ResponseTo(packet, c.result, c.body)};
    });
    const auto request = Request(nullptr, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        which = i;
        // Without this the counts of 1 below would add up over the rows.
        logs.Clear();
        tagYCANUdsResponse response{};
        EXPECT_EQ(device.UDS_Request(&request, &response, nullptr, 0), 0u) << i;
        const std::string line = cases[i].line;
        // Cuts the row around the varying part: "Device::UDSRequest<" before the %, and the text
        // from " : " on after the >.
        const std::string method = line.substr(0, line.find('%'));
        const std::string message = line.substr(line.find('>') + 1);
        ASSERT_EQ(logs.Count(method), 1u) << line;
        EXPECT_EQ(logs.Count(message), 1u) << line;
    }
}

TEST_F(Uds, BodyTooLargeForAPacketIsRefusedBeforeTheDataIsRead) {
    Answer(1, UdsAnswer("{}", {}));
    // Null data with the largest length: the size has to be refused before anything tries to build
    // a body of 4 GiB.
    const auto request = Request(nullptr, 0xFFFFFFFF);
    EXPECT_EQ(device.UDS_Request(&request, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(logs.Count(" : send data error! \n"), 1u);
    // Sent() covers packets of every kind, so this also relies on the quiet start sending nothing.
    EXPECT_TRUE(peer->Sent().empty());
}

TEST_F(Uds, ControlCarriesReqIdAndTypeAndReadsTheStatus) {
    Play({});
    const tagYCANUdsCtrlRequest request{7, 2};
    // Both fields start at 99, so Status 4, from the peer's fixed control answer, and reserved 0
    // must have been written by the call.
    tagYCANUdsCtrlResponse response{99, 99};
    ASSERT_EQ(device.UDS_Control(&request, &response), 1u);
    EXPECT_EQ(response.Status, 4u);
    EXPECT_EQ(response.reserved, 0u);
    const auto sent = RequestsOf(kUdsControl);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Body(), test::TextBytes("{\"ReqID\":7,\"CtrlType\":2}"));
    EXPECT_EQ(device.UDS_Control(nullptr, &response), 0u);
}

TEST_F(Uds, ControlWithAnEmptyOrRefusedAnswer) {
    std::atomic<uint8_t> result{1};
    peer = std::make_unique<FakeDevice>(fakes, [&result](const SentPacket& packet) -> std::vector<Bytes> {
        return {ResponseTo(packet, result.load(), Bytes{})};
    });
    StartQuiet(device);
    const tagYCANUdsCtrlRequest request{7, 1};
    // With no response record the empty body is not parsed, so result 1 is enough for success. The
    // same answer fails below once there is a record to fill, and leaves that record as it was.
    EXPECT_EQ(device.UDS_Control(&request, nullptr), 1u);
    tagYCANUdsCtrlResponse response{99, 99};
    EXPECT_EQ(device.UDS_Control(&request, &response), 0u);
    EXPECT_EQ(logs.Count(" : response json parse error\n"), 1u);
    EXPECT_EQ(response.Status, 99u);
    result = 0;
    EXPECT_EQ(device.UDS_Control(&request, nullptr), 0u);
    // The parse error above is not logged under this name, so the count is 1 although two calls
    // have failed by now.
    EXPECT_EQ(logs.Count("Device::UDSControl<"), 1u);
    EXPECT_EQ(logs.Count(" : UDS_Control response result error\n"), 1u);
}

// Four requests wait at once while a fifth thread transmits. Each must get the answer that carries
// its own ReqID, which shows that answers are matched to their requests and not to whichever
// thread is waiting.
TEST_F(Uds, RequestsRunAlongsideTransmitsAndEachOther) {
    Device::RequestTimings timings = Quick();
    timings.udsPeriodMs = 5;
    device.SetRequestTimingsForTesting(timings);
    // Each request is answered on its third status poll, with its ReqID as the data.
    std::mutex pollsMutex;  // guards polls and held
    std::map<int, int> polls;
    std::map<int, SentPacket> held;
    peer = std::make_unique<FakeDevice>(fakes, [&](const SentPacket& packet) -> std::vector<Bytes> {
        if (!packet.IsRequest()) {
            return {};
        }
        const std::string text = packet.BodyText();
        // The 8 is the length of "ReqID": with its quotes and colon. In {"ReqID":3} the key is
        // found at 1, so atoi starts at 9 and reads 3.
        const int reqId = std::atoi(text.c_str() + text.find("\"ReqID\":") + 8);
        std::scoped_lock lock(pollsMutex);
        if (packet.Command() == kUdsRequest) {
            // Kept because the late answer must be built from the original request packet, not
            // from the status poll that triggers it.
            held[reqId] = packet;
            return {};
        }
        std::vector<Bytes> out{ResponseTo(packet, 1, std::string("{\"Status\":1}"))};
        // A missing entry starts at 0, so the third poll gives 3. The data answer then goes out
        // behind that poll's own status answer, once per ReqID.
        if (++polls[reqId] == 3) {
            out.push_back(ResponseTo(
                held[reqId], 1,
                UdsAnswer("{\"Status\":0,\"RespType\":1,\"SID\":80,\"DateLen\":1}", {static_cast<uint8_t>(reqId)})));
        }
        return out;
    });
    StartQuiet(device);

    std::atomic<bool> udsDone{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (uint32_t id = 1; id <= 4; ++id) {
        // id is captured by value; by reference the threads would see the loop variable change.
        threads.emplace_back([&, id] {
            const auto request = Request(nullptr, 0, id);
            tagYCANUdsResponse response{};
            uint8_t data = 0;
            if (device.UDS_Request(&request, &response, &data, 1) != 1 || data != id) {
                ++wrong;
            }
        });
    }
    std::thread transmitter([&] {
        tagYCANTxFrame frame{};
        frame.frame.length = 8;
        // Runs until the UDS threads are done, with 2000 rounds as the upper limit so that it ends
        // in any case.
        for (int i = 0; i < 2000 && !udsDone.load(); ++i) {
            if (device.Transmit(0, &frame, 1) != 1) {
                ++wrong;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    // Set only after the UDS threads have been joined, so transmits keep running for as long as
    // any request is open.
    udsDone = true;
    transmitter.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(Read(device.Stats().channels[0].TxCAN), 0u);
}

}  // namespace
}  // namespace ternlink
