/*
 * Decimal text is scanned once into a sign, an unsigned magnitude and an overflow flag, and both
 * entry points judge that result. Range checks compare sign and magnitude with each bound before
 * anything becomes int64_t, so the conversion cannot overflow. The strict parser rejects what the
 * lenient prefix reader ignores or clamps.
 */
#include "device/config/decimal.h"

#include <cctype>
#include <limits>

namespace ternlink {

namespace {
// The cast matters: isspace is undefined for a negative char other than EOF.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Scan {
    bool negative = false;
    uint64_t magnitude = 0;
    bool huge = false;  // the magnitude does not fit 64 bits
    size_t digits = 0;
    size_t end = 0;  // the first character not read
};

Scan ScanDecimal(std::string_view text) {
    Scan scan;
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        scan.negative = text[i] == '-';
        ++i;
    }
    for (; i < text.size() && IsDigit(text[i]); ++i, ++scan.digits) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 just fits and 6 sets huge; later digits
        // are then only counted.
        if (scan.huge || scan.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            scan.huge = true;
        } else {
            scan.magnitude = scan.magnitude * 10 + digit;
        }
    }
    scan.end = i;
    return scan;
}

// The magnitude of a negative bound, without overflowing at the smallest int64_t.
uint64_t NegativeMagnitude(int64_t bound) { return static_cast<uint64_t>(-(bound + 1)) + 1; }

// -1, 0 or 1 as the scanned value is below, at or above bound.
int Compare(const Scan& scan, int64_t bound) {
    const auto order = [](uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
    // "-0" counts as zero, not as below it.
    if (!scan.negative || (scan.magnitude == 0 && !scan.huge)) {
        if (bound < 0) {
            return 1;
        }
        return scan.huge ? 1 : order(scan.magnitude, static_cast<uint64_t>(bound));
    }
    if (bound >= 0) {
        return -1;
    }
    // Arguments are swapped because a larger magnitude is a lower value: -7 against -5 gives
    // order(5, 7), which is -1.
    return scan.huge ? -1 : order(NegativeMagnitude(bound), scan.magnitude);
}

// The scanned value, which Compare has placed within the int64_t range.
int64_t Value(const Scan& scan) {
    if (!scan.negative) {
        return static_cast<int64_t>(scan.magnitude);
    }
    // Subtracting 1 first lets magnitude 2^63 reach the smallest int64_t without overflow.
    return scan.magnitude == 0 ? 0 : -static_cast<int64_t>(scan.magnitude - 1) - 1;
}
}  // namespace

bool ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t& out) {
    const Scan scan = ScanDecimal(text);
    if (scan.digits == 0) {
        return false;
    }
    for (size_t i = scan.end; i < text.size(); ++i) {
        if (!IsBlank(text[i])) {
            return false;
        }
    }
    if (Compare(scan, min) < 0 || Compare(scan, max) > 0) {
        return false;
    }
    out = Value(scan);
    return true;
}

int64_t ReadDecimalPrefix(std::string_view text, int64_t min, int64_t max) {
    const Scan scan = ScanDecimal(text);
    // This 0 is returned even when it lies outside [min, max].
    if (scan.digits == 0) {
        return 0;
    }
    if (Compare(scan, min) < 0) {
        return min;
    }
    if (Compare(scan, max) > 0) {
        return max;
    }
    return Value(scan);
}

}  // namespace ternlink
