// The web page's counting: signal values read from data bytes, the per-identifier
// statistics, and what one page is listed, all read back from the update's JSON.
#include "monitor.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace ternlink::cli::web {
namespace {

// The data must fit f.data, as the copy has no bound of its own. Flags such as extended, remote
// and error keep Frame's defaults, and tests set them afterwards.
Frame DataFrame(uint8_t channel, uint32_t id, std::vector<uint8_t> data, uint64_t timestampUs = 0) {
    Frame f;
    f.channel = channel;
    f.id = id;
    f.len = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    f.timestampUs = timestampUs;
    return f;
}

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Taking an update uses it up: a second call for the same client lists only later frames. A test
// therefore reads everything it needs from one returned object.
Json Update(Monitor& m, int client) {
    Json json(cJSON_Parse(m.TakeUpdate(client, "").c_str()), cJSON_Delete);
    EXPECT_NE(json, nullptr) << "the update is not JSON";
    return json;
}

// The member must exist: cJSON_GetObjectItem returns null for a missing name, and the result is
// dereferenced here.
double Number(const cJSON* object, const char* name) { return cJSON_GetObjectItem(object, name)->valuedouble; }

// Each case reads length bytes from index start of the same frame. Bytes 3 and 4 are 80 00, which
// is -32768 as a signed big-endian pair but 0x0080, or 128, as a little-endian one. With scale and
// offset, 0x12 gives 18 * 0.5 - 10 = -1.
TEST(SignalValue, ReadsTheChosenBytes) {
    struct Case {
        const char* what;
        uint8_t start, length;
        bool bigEndian, isSigned;
        double scale, offset;
        bool ok;
        double value;
    };
    // Data: 12 34 FF 80 00 FF FF FF
    const Case cases[] = {
        {"one byte", 0, 1, true, false, 1, 0, true, 0x12},
        {"big-endian pair", 0, 2, true, false, 1, 0, true, 0x1234},
        {"little-endian pair", 0, 2, false, false, 1, 0, true, 0x3412},
        {"signed byte", 2, 1, true, true, 1, 0, true, -1},
        {"signed big-endian pair at its minimum", 3, 2, true, true, 1, 0, true, -32768},
        {"signed little-endian pair", 3, 2, false, true, 1, 0, true, 0x0080},
        {"scale and offset", 0, 1, true, false, 0.5, -10, true, 0x12 * 0.5 - 10},
        {"all eight bytes, signed", 0, 8, true, true, 1, 0, true, static_cast<double>(int64_t{0x1234FF8000FFFFFF})},
        {"beyond the frame's length", 7, 2, true, false, 1, 0, false, 0},
    };
    // Channel and identifier match the signal set up below, so only the byte range can make a case
    // fail: start 7 with length 2 would need a ninth byte.
    const Frame f = DataFrame(1, 0x123, {0x12, 0x34, 0xFF, 0x80, 0x00, 0xFF, 0xFF, 0xFF});
    for (const Case& c : cases) {
        Signal s;
        s.enabled = true;
        s.channel = 1;
        s.id = 0x123;
        s.start = c.start;
        s.length = c.length;
        s.bigEndian = c.bigEndian;
        s.isSigned = c.isSigned;
        s.scale = c.scale;
        s.offset = c.offset;
        double v = 0;
        EXPECT_EQ(SignalValue(s, f, &v), c.ok) << c.what;
        if (c.ok) {
            EXPECT_DOUBLE_EQ(v, c.value) << c.what;
        }
    }
}

// Each frame differs from the signal in one respect only, so every refusal tests a single
// condition.
TEST(SignalValue, TakesOnlyTheIdentifiersFrames) {
    Signal s;
    s.enabled = true;
    s.channel = 1;
    s.id = 0x123;
    Frame other[5] = {DataFrame(0, 0x123, {1}), DataFrame(1, 0x124, {1}), DataFrame(1, 0x123, {1}),
                      DataFrame(1, 0x123, {1}), DataFrame(1, 0x123, {1})};
    // Entries 2 to 4 have the right channel and identifier, and only the flag set here rules them
    // out.
    other[2].extended = true;
    other[3].remote = true;
    other[4].error = true;
    double v = 0;
    for (const Frame& f : other) EXPECT_FALSE(SignalValue(s, f, &v));
    // The frame below would match an enabled signal, which leaves the enabled flag as the sole
    // reason to refuse.
    s.enabled = false;
    EXPECT_FALSE(SignalValue(s, DataFrame(1, 0x123, {1}), &v));
}

// Identifier 0x100 appears on both channels and must give two rows, as statistics are kept per
// channel and identifier.
TEST(Monitor, CountsPeriodJitterAndChangedBytesPerIdentifier) {
    Monitor m(2);
    const int page = m.Attach();
    // Gaps of 1000 and 2000 us: a mean of 1500 and a deviation of 500.
    m.Add({DataFrame(0, 0x100, {1, 2, 3}, 10000), DataFrame(0, 0x100, {1, 2, 3}, 11000),
           DataFrame(1, 0x100, {9}, 11500), DataFrame(0, 0x100, {1, 7, 3, 4}, 13000)});
    Json u = Update(m, page);
    EXPECT_EQ(Number(u.get(), "total"), 4);
    const cJSON* ids = cJSON_GetObjectItem(u.get(), "ids");
    ASSERT_EQ(cJSON_GetArraySize(ids), 2);
    const cJSON* row = nullptr;
    // The row of channel 0 is searched for by its first column, so the test doesn't depend on the
    // order of the list.
    for (int i = 0; i < 2; ++i) {
        if (cJSON_GetArrayItem(cJSON_GetArrayItem(ids, i), 0)->valueint == 0) row = cJSON_GetArrayItem(ids, i);
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(cJSON_GetArrayItem(row, 1)->valueint, 0x100);
    EXPECT_EQ(cJSON_GetArrayItem(row, 3)->valuedouble, 3);
    EXPECT_DOUBLE_EQ(cJSON_GetArrayItem(row, 5)->valuedouble, 1500);
    // The sum is divided by the number of gaps, 2, which gives 500. Dividing by one less would
    // give about 707.
    EXPECT_DOUBLE_EQ(cJSON_GetArrayItem(row, 6)->valuedouble, std::sqrt((500.0 * 500 + 500.0 * 500) / 2));
    EXPECT_STREQ(cJSON_GetArrayItem(row, 7)->valuestring, "01070304");
    // Bit n of the mask stands for data byte n, so bits 1 and 3 make 2 + 8 = 10.
    EXPECT_EQ(cJSON_GetArrayItem(row, 8)->valueint, 0b1010);  // byte 1 changed, byte 3 is new
}

TEST(Monitor, ListsAPageAtMostItsShareAndCountsTheRest) {
    Monitor m(2);
    // Both pages attach before any frame is added, and the filter is also set first, so each
    // page's counts cover the whole batch.
    const int all = m.Attach();
    const int can1 = m.Attach();
    ChannelSelection selection;
    std::string error;
    ASSERT_TRUE(ParseChannelSelection("can1", &selection, &error));
    ASSERT_TRUE(m.SetFilter(can1, selection, false));
    std::vector<Frame> frames;
    // Channels alternate, so the odd values of i land on channel 1, half of the batch. The batch
    // is 10 frames over what one update may list.
    for (size_t i = 0; i < kRowsPerUpdate + 10; ++i) frames.push_back(DataFrame(i % 2, 0x100, {1}, i));
    m.Add(frames);
    Json u = Update(m, all);
    EXPECT_EQ(Number(u.get(), "seen"), kRowsPerUpdate + 10);
    EXPECT_EQ(Number(u.get(), "listed"), kRowsPerUpdate);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(u.get(), "rows")), static_cast<int>(kRowsPerUpdate));
    Json filtered = Update(m, can1);
    // A filtered page's "seen" counts only the frames that pass its filter, not all that were
    // added.
    EXPECT_EQ(Number(filtered.get(), "seen"), (kRowsPerUpdate + 10) / 2);
    const cJSON* rows = cJSON_GetObjectItem(filtered.get(), "rows");
    for (int i = 0; i < cJSON_GetArraySize(rows); ++i) {
        EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(rows, i), 1)->valueint, 1);
    }
    // The next update lists only what came since.
    Json next = Update(m, all);
    // The 10 frames left out of the first update are not carried over to this one, while "total"
    // still includes them.
    EXPECT_EQ(Number(next.get(), "seen"), 0);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(next.get(), "rows")), 0);
    EXPECT_EQ(Number(next.get(), "total"), kRowsPerUpdate + 10);
    m.Detach(all);
    // A detached client's number is refused, though the same selection was accepted for an
    // attached page above.
    EXPECT_FALSE(m.SetFilter(all, selection, false));
}

}  // namespace
}  // namespace ternlink::cli::web
