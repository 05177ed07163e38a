// The device's answers to requests, without sockets: bodies as the library would send
// them, answers checked member by member.
#include <gtest/gtest.h>

#include <functional>

#include "device_model.h"
#include "sim_json.h"
#include "sim_test_util.h"

namespace ternlink::sim {
namespace {

using test::Hex;
using test::TextBytes;

// Sequence number and tid are fixed at 1 because these tests call the model directly and match no
// answers to requests. Pass false for nul to send a body without the closing zero byte, as the
// configuration cases do.
RequestMessage Req(uint8_t command, const std::string& text, bool nul = true) {
    return {1, false, 1, command, nul ? TextWithNul(text) : TextBytes(text)};
}

struct AnswerCase {
    const char* name;
    RequestMessage request;
    // 1 for a request that was carried out, 0 for one that was refused.
    uint8_t result;
    // Checks the parsed JSON text of the answer; null: the body must be empty.
    std::function<void(const cJSON*)> check;
};

TEST(SimDeviceModel, AnswersEachRequestCommand) {
    DeviceModel model;
    model.identity = {"Bench Box", "V2.3.12", "V1.10", "AB12"};
    // State texts are stored from zero but asked for from one: the request with Type 3 below reads
    // this entry. Channel numbers are used as they are, so Chn 1 reads canChannels[1].
    model.stateTexts[2] = "{\"Temp\":41}";
    // Size first, then what remains. The two differ so that a swap would show in the answer.
    model.canChannels[1] = {10, 7};
    model.linChannels[2] = {64, 60};

    // The cases run in this order on one model. The second configuration must stay the later one,
    // because the check after the loop expects its text. Asking for an unknown UDS request still
    // succeeds with result 1 and reports the unknown status in its JSON, whereas a missing state
    // text, a body that does not parse or an unknown command gives 0 and no body.
    const AnswerCase cases[] = {
        {"identity",
         {1, false, 1, kCmdIdentity, {}},
         1,
         [](const cJSON* j) {
             EXPECT_EQ(JsonString(j, "Model"), "Bench Box");
             EXPECT_EQ(JsonString(j, "Firmware"), "V2.3.12");
             EXPECT_EQ(JsonString(j, "Hardware"), "V1.10");
             EXPECT_EQ(JsonString(j, "SN"), "AB12");
         }},
        {"state text", Req(kCmdStateText, "{\r\n\"Type\":3\r\n}"), 1,
         [](const cJSON* j) { EXPECT_EQ(JsonInt(j, "Temp"), 41); }},
        {"state text of an unknown kind", Req(kCmdStateText, "{\r\n\"Type\":5\r\n}"), 0, nullptr},
        {"channel remain", Req(kCmdChannelRemain, "{\r\n\"Chn\":1\r\n}"), 1,
         [](const cJSON* j) {
             EXPECT_EQ(JsonInt(j, "Size"), 10);
             EXPECT_EQ(JsonInt(j, "Remain"), 7);
         }},
        {"channel command", Req(kCmdChannelCommand, "{\r\n\"Chn\":0\r\n}"), 1, nullptr},
        {"configuration", Req(kCmdConfig, "{\"CAN\":{}}", false), 1, nullptr},
        {"configuration, other form", Req(kCmdConfigAlt, "{}", false), 1, nullptr},
        {"lin channel info", Req(kCmdLinChannelInfo, "{\r\n\"Chn\":2\r\n}"), 1,
         [](const cJSON* j) {
             EXPECT_EQ(JsonInt(j, "Chn"), 2);
             EXPECT_EQ(JsonInt(j, "Size"), 64);
             EXPECT_EQ(JsonInt(j, "Remain"), 60);
         }},
        {"uds status of an unknown request", Req(kCmdUdsStatus, "{\"ReqID\":9}"), 1,
         [](const cJSON* j) { EXPECT_EQ(JsonInt(j, "Status"), kUdsUnknown); }},
        {"body that is not json", Req(kCmdChannelRemain, "Chn=1"), 0, nullptr},
        {"unknown command", Req(99, "{}"), 0, nullptr},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelAnswer answer = model.Answer(c.request);
        EXPECT_EQ(answer.result, c.result);
        // A case without a check function demands an empty body whether the result is 1 or 0:
        // accepted commands such as the configuration also answer without text.
        if (!c.check) {
            EXPECT_TRUE(answer.body.empty());
            continue;
        }
        // Must hold before back() is called, which is undefined on an empty vector.
        ASSERT_FALSE(answer.body.empty());
        EXPECT_EQ(answer.body.back(), 0) << "a text answer ends with its zero byte";
        const JsonPtr json = ParseBodyJson(answer.body);
        ASSERT_TRUE(json) << BodyText(answer.body);
        c.check(json.get());
    }
    // Left by the second configuration case, so both command forms store their text in the same
    // place and the later one wins.
    EXPECT_EQ(model.lastConfig(), "{}");
}

// Derives id and first data byte from the index, so a listing shows which entry it came from:
// index 3 gives id 0x103.
AutoSendItem Entry(uint8_t channel, uint8_t index, uint8_t enable, uint16_t flags, uint32_t interval) {
    AutoSendItem item;
    item.index = index;
    item.enable = enable;
    // Keeps the low 16 bits only; the intervals used here fit.
    item.intervalLow = static_cast<uint16_t>(interval);
    item.itemFlags = 2;
    // Ten times the interval, the figure the listing reports as Period: 250 is stored as 2500.
    item.frame.timestamp = interval * 10;
    item.frame.id = 0x100u + index;
    item.frame.flags = flags;
    item.frame.channel = channel;
    item.frame.len = 3;
    item.frame.data[0] = index;
    item.frame.data[1] = 0xAB;
    item.frame.data[2] = 0xCD;
    return item;
}

// Asks for num slots of one channel from offset on. A null result means the answer did not parse,
// so callers assert on it before reading members.
JsonPtr Page(DeviceModel& model, int channel, int offset, int num) {
    // The fixed text has 33 characters and three ints need at most 11 each, so 96 leaves room to
    // spare.
    char text[96];
    std::snprintf(text, sizeof text, "{\r\n\"Chn\":%d,\r\n\"Offset\":%d,\r\n\"Num\":%d\r\n}", channel, offset, num);
    const ModelAnswer answer = model.Answer(Req(kCmdAutoSendPage, text));
    EXPECT_EQ(answer.result, 1);
    return ParseBodyJson(answer.body);
}

TEST(SimDeviceModel, AutoSendPagesListWhatTheLibrarySent) {
    DeviceModel model;
    // Stored out of index order and for two channels, so the pages must sort by slot and keep the
    // channels apart.
    model.StoreAutoSend({Entry(0, 3, 1, 0x0000, 100), Entry(0, 1, 1, 0x0050, 250), Entry(1, 0, 1, 0, 5)});
    model.StoreAutoSend({Entry(0, 3, 0, 0x0040, 100)});  // the same slot again: replaced

    JsonPtr page = Page(model, 0, 0, 4);
    ASSERT_TRUE(page);
    // For an object cJSON counts its members, here Msg0 to Msg3. Slots 0 and 2 were not filled and
    // are listed as disabled.
    EXPECT_EQ(cJSON_GetArraySize(page.get()), 4);  // every slot is listed
    const cJSON* slot0 = cJSON_GetObjectItemCaseSensitive(page.get(), "Msg0");
    EXPECT_EQ(JsonInt(slot0, "Enable"), 0);
    const cJSON* slot1 = cJSON_GetObjectItemCaseSensitive(page.get(), "Msg1");
    EXPECT_EQ(JsonInt(slot1, "Enable"), 1);
    EXPECT_EQ(JsonInt(slot1, "PeriodUnit"), 1);
    EXPECT_EQ(JsonInt(slot1, "Period"), 2500);
    EXPECT_EQ(JsonInt(slot1, "MsgID"), 0x101);
    EXPECT_EQ(JsonInt(slot1, "MsgFlag"), 0x0050);
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(slot1, "MsgData");
    ASSERT_TRUE(cJSON_IsArray(data));
    ASSERT_EQ(cJSON_GetArraySize(data), 3);
    EXPECT_EQ(cJSON_GetArrayItem(data, 1)->valueint, 0xAB);
    // The flags of the second store, not the 0x0000 of the first.
    EXPECT_EQ(JsonInt(cJSON_GetObjectItemCaseSensitive(page.get(), "Msg3"), "MsgFlag"), 0x0040);

    // The last page: 28 + 4 = 32, so Msg31 is the final slot.
    page = Page(model, 0, 28, 4);
    ASSERT_TRUE(page);
    EXPECT_TRUE(cJSON_GetObjectItemCaseSensitive(page.get(), "Msg31"));
    EXPECT_FALSE(cJSON_GetObjectItemCaseSensitive(page.get(), "Msg32"));

    // In this form empty slots are left out and the names count up without gaps, so a name no
    // longer gives the slot number. Slot 3 is still listed although its entry is disabled: being
    // filled is what counts.
    model.compactAutoSendListing = true;
    page = Page(model, 0, 0, 4);
    ASSERT_TRUE(page);
    EXPECT_EQ(cJSON_GetArraySize(page.get()), 2);  // slots 1 and 3, as Msg0 and Msg1
    EXPECT_EQ(JsonInt(cJSON_GetObjectItemCaseSensitive(page.get(), "Msg0"), "MsgID"), 0x101);
    EXPECT_EQ(JsonInt(cJSON_GetObjectItemCaseSensitive(page.get(), "Msg1"), "MsgID"), 0x103);

    ASSERT_EQ(model.AutoSendTable(1).size(), 1u);
    // A channel nothing was stored for gives an empty table rather than an error.
    EXPECT_TRUE(model.AutoSendTable(7).empty());
}

TEST(SimDeviceModel, UdsRequestLifeCycle) {
    DeviceModel model;
    model.uds.delayMs = 250;
    const std::string json = "{\"ReqID\":7,\"Chn\":0,\"FrameType\":0,\"SID\":16,\"DateLen\":2}";
    RequestMessage request = Req(kCmdUdsRequest, json);
    // Goes in after the zero byte that Req appended, so it forms the binary tail. DateLen in the
    // JSON gives the length of that tail, 2.
    request.body.push_back(0x10);
    request.body.push_back(0x03);

    UdsJob job;
    ASSERT_TRUE(model.StartUds(request, &job));
    EXPECT_EQ(job.reqId, 7u);
    EXPECT_EQ(job.delayMs, 250u);
    // Starting a job registers it as running; it becomes done only through FinishUds.
    EXPECT_EQ(model.UdsStatus(7), kUdsRunning);
    const JsonPtr answer = ParseBodyJson(job.answerBody);
    ASSERT_TRUE(answer);
    EXPECT_EQ(JsonInt(answer.get(), "Status"), 0);
    EXPECT_EQ(JsonInt(answer.get(), "RespType"), 1);
    // A positive answer adds 0x40 to the requested service: 16 is 0x10, answered as 0x50. The same
    // byte opens the tail, followed by the second request byte 03.
    EXPECT_EQ(JsonInt(answer.get(), "SID"), 0x50);
    EXPECT_EQ(JsonInt(answer.get(), "DateLen"), 2);
    EXPECT_EQ(BodyTail(job.answerBody), Hex("50 03"));

    EXPECT_TRUE(model.FinishUds(job));
    EXPECT_EQ(model.UdsStatus(7), kUdsDone);
    EXPECT_FALSE(model.FinishUds(job)) << "answered once only";

    // A control that aborts a running request: the request is gone and never answered.
    UdsJob second;
    // The finished id 7 may be used again and starts a new run.
    ASSERT_TRUE(model.StartUds(request, &second));
    const ModelAnswer control = model.Answer(Req(kCmdUdsControl, "{\"ReqID\":7,\"CtrlType\":1}"));
    EXPECT_EQ(JsonInt(ParseBodyJson(control.body).get(), "Status"), kUdsDone);
    EXPECT_EQ(model.UdsStatus(7), kUdsUnknown);
    // Whoever holds the job learns here that the request was aborted and must not send the
    // prepared answer.
    EXPECT_FALSE(model.FinishUds(second));

    EXPECT_FALSE(model.StartUds(Req(kCmdUdsRequest, "not json"), &job));
}

// A negative answer keeps the requested service as it is, 34 = 0x22, without adding 0x40. The tail
// is 7F, the service and then the error, which has the same value here.
TEST(SimDeviceModel, UdsNegativeAnswer) {
    DeviceModel model;
    model.uds.respType = 0;
    model.uds.negErr = 0x22;
    UdsJob job;
    ASSERT_TRUE(model.StartUds(Req(kCmdUdsRequest, "{\"ReqID\":1,\"SID\":34}"), &job));
    const JsonPtr answer = ParseBodyJson(job.answerBody);
    EXPECT_EQ(JsonInt(answer.get(), "RespType"), 0);
    EXPECT_EQ(JsonInt(answer.get(), "NegCode"), 0x7F);
    EXPECT_EQ(JsonInt(answer.get(), "SID"), 0x22);
    EXPECT_EQ(JsonInt(answer.get(), "NegErr"), 0x22);
    EXPECT_EQ(BodyTail(job.answerBody), Hex("7F 22 22"));
}

TEST(SimDeviceModel, AuthenticationAnswerIsATransformOfTheRequest) {
    DeviceModel model;
    AuthBlock request;
    for (int i = 0; i < 16; ++i) request[i] = static_cast<uint8_t>(i);
    // Without a transform the answer is the request xored with the key, so a key of ones inverts
    // each byte: 3 becomes 0xFC.
    model.authKey.fill(0xFF);
    const AuthBlock xored = model.AuthAnswer(1, request);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(xored[i], static_cast<uint8_t>(~i));

    // Once set, this function takes the place of the xor. Writing the tag into byte 0, which is 0
    // in the request, shows that the tag reaches it.
    model.authTransform = [](uint8_t tag, const AuthBlock& in) {
        AuthBlock out = in;
        out[0] = tag;
        return out;
    };
    EXPECT_EQ(model.AuthAnswer(9, request)[0], 9);
}

TEST(SimDeviceModel, LinHeaderAnsweredFromThePublishTable) {
    DeviceModel model;
    LinItem publish;
    publish.channel = 1;
    publish.pid = 5;
    publish.flags = 0x0001;  // publish entry, classic checksum
    publish.len = 2;
    publish.data = {0x01, 0x02};
    model.StoreLinPublish(publish);

    // A header brings only channel, pid and the flag; data, length and checksum of the answer come
    // from the entry stored under the same channel and pid.
    LinItem header;
    header.channel = 1;
    header.pid = 5;
    header.flags = kLinFlagError;
    const auto answer = model.AnswerLinHeader(header);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->len, 2);
    EXPECT_EQ(answer->data[1], 0x02);
    // The pid is left out of a classic checksum: 1 + 2 = 3, inverted 0xFC.
    EXPECT_EQ(answer->checksum, 0xFC);  // inverted 0x01 + 0x02
    header.pid = 6;
    // With no entry for the pid the header stays unanswered.
    EXPECT_FALSE(model.AnswerLinHeader(header));
}

TEST(SimDeviceModel, MalformedBodyNoLongerParsesAndKeepsItsTail) {
    const Bytes body = Hex("7B 22 53 74 61 74 75 73 22 3A 30 7D 00 50 03");  // {"Status":0} 00 50 03
    // Only the text before the zero byte may be spoiled. The tail must stay readable, so that a
    // receiver fails on the JSON alone.
    const Bytes bad = MalformJsonBody(body);
    EXPECT_FALSE(ParseBodyJson(bad));
    EXPECT_EQ(BodyTail(bad), Hex("50 03"));
    // Even an empty body must yield something that does not parse.
    EXPECT_FALSE(ParseBodyJson(MalformJsonBody({})));
}

}  // namespace
}  // namespace ternlink::sim
