// The decimal reader: the strict form (the whole text, blanks around) with its range,
// and the prefix form that saturates, at the ends of the 64-bit range included.
#include "device/config/decimal.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

namespace ternlink {
namespace {

// Runs two tables of texts through ParseDecimal and ReadDecimalPrefix, each row with its own range
// and expected result. The strict reader reports success by its return value and is watched for
// stray writes to its output; the prefix reader returns a number alone, so its rows also show what
// stands for "no digits". Rows at both ends of int64_t sit beside rows one past them.
constexpr int64_t kMin64 = INT64_MIN;
constexpr int64_t kMax64 = INT64_MAX;

TEST(ParseDecimal, WholeTextWithinTheRange) {
    struct Case {
        std::string text;
        int64_t min, max;
        bool ok;
        int64_t value;
    };
    // 18446744073709551616 is 2^64, which wraps to 0 in unsigned 64-bit arithmetic. A reader that
    // checked the range only after adding up the digits would accept it as 0.
    const Case cases[] = {
        {"42", INT_MIN, INT_MAX, true, 42},
        {" \t-7\r\n", INT_MIN, INT_MAX, true, -7},
        {"+5", INT_MIN, INT_MAX, true, 5},
        {"007", INT_MIN, INT_MAX, true, 7},
        {"-0", 0, 10, true, 0},
        {"", INT_MIN, INT_MAX, false, 0},
        {"   ", INT_MIN, INT_MAX, false, 0},
        {"+", INT_MIN, INT_MAX, false, 0},
        {"- 5", INT_MIN, INT_MAX, false, 0},
        {"5x", INT_MIN, INT_MAX, false, 0},
        {"1 2", INT_MIN, INT_MAX, false, 0},
        {"0x10", INT_MIN, INT_MAX, false, 0},
        {"1.5", INT_MIN, INT_MAX, false, 0},
        {"2147483647", INT_MIN, INT_MAX, true, INT_MAX},
        {"2147483648", INT_MIN, INT_MAX, false, 0},
        {"-2147483648", INT_MIN, INT_MAX, true, INT_MIN},
        {"-2147483649", INT_MIN, INT_MAX, false, 0},
        {"0", 1, 10, false, 0},
        {"11", 1, 10, false, 0},
        {"-3", -5, -1, true, -3},
        {"0", -5, -1, false, 0},
        {"9223372036854775807", kMin64, kMax64, true, kMax64},
        {"9223372036854775808", kMin64, kMax64, false, 0},
        {"-9223372036854775808", kMin64, kMax64, true, kMin64},
        {"-9223372036854775809", kMin64, kMax64, false, 0},
        {"18446744073709551616", kMin64, kMax64, false, 0},
        {"-99999999999999999999999", kMin64, kMax64, false, 0},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a refused text that still stored something shows up: "11" with
        // the range 1 to 10 must return false and leave 12345 in place.
        int64_t out = 12345;
        EXPECT_EQ(ParseDecimal(c.text, c.min, c.max, out), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(out, c.ok ? c.value : 12345) << '"' << c.text << '"';
    }
}

TEST(ReadDecimalPrefix, LeadingDecimalSaturatedToTheRange) {
    struct Case {
        std::string text;
        int64_t min, max;
        int64_t value;
    };
    // "0x10" gives 0 because reading ends at the x, while "12" with the range 0 to 10 gives 10.
    // The longest rows are 2^64 times 10000, which would wrap to 0 instead of saturating.
    const Case cases[] = {
        {"  42x", INT_MIN, INT_MAX, 42},
        {"-7 8", INT_MIN, INT_MAX, -7},
        {"", INT_MIN, INT_MAX, 0},
        {"-", INT_MIN, INT_MAX, 0},
        {"abc", INT_MIN, INT_MAX, 0},
        {"0x10", INT_MIN, INT_MAX, 0},
        {"2147483648", INT_MIN, INT_MAX, INT_MAX},
        {"-2147483649", INT_MIN, INT_MAX, INT_MIN},
        {"12", 0, 10, 10},
        {"9223372036854775808", kMin64, kMax64, kMax64},
        {"-9223372036854775808", kMin64, kMax64, kMin64},
        {"184467440737095516160000", kMin64, kMax64, kMax64},
        {"-184467440737095516160000", kMin64, kMax64, kMin64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadDecimalPrefix(c.text, c.min, c.max), c.value) << '"' << c.text << '"';
    }
}

}  // namespace
}  // namespace ternlink
