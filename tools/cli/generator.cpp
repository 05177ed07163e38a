#include "generator.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace ternlink::cli {

namespace {

constexpr uint8_t kAllFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// The lengths a frame of the plan may take, shortest first.
std::vector<uint8_t> Lengths(const GenPlan& s) {
    std::vector<uint8_t> out;
    const unsigned lowest = s.sequence ? 4 : 0;
    for (uint8_t l : kAllFdLengths) {
        if (l >= lowest && (s.fd || l <= 8)) out.push_back(l);
    }
    return out;
}

bool ParseUnsigned(const std::string& text, int base, unsigned long max, unsigned long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (*end != '\0' || v > max || text[0] == '-' || text[0] == '+') return false;
    *value = v;
    return true;
}

}  // namespace

bool Generator::Init(const GenPlan& plan, std::string* error) {
    *this = Generator();  // nothing of an earlier plan carries over
    plan_ = plan;
    if (plan_.brs) plan_.fd = true;
    if (plan_.fd && plan_.remote) {
        *error = "-R: CAN FD frames have no remote form";
        return false;
    }
    if (plan_.sequence && plan_.remote) {
        *error = "--seq: remote frames carry no data for the counter";
        return false;
    }
    if (plan_.idMode != "r" && plan_.idMode != "i") {
        unsigned long id = 0;
        if (!ParseUnsigned(plan_.idMode, 16, 0x1FFFFFFF, &id)) {
            *error = "-I: '" + plan_.idMode + "' is not r, i or a hex identifier up to 1FFFFFFF";
            return false;
        }
        fixedId_ = static_cast<uint32_t>(id);
        if (fixedId_ > 0x7FF) plan_.extended = true;
    }
    if (plan_.dataMode != "r" && plan_.dataMode != "i") {
        const std::string& text = plan_.dataMode;
        const size_t maxBytes = plan_.fd ? 64 : 8;
        if (text.empty() || text.size() % 2 != 0 ||
            text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || text.size() / 2 > maxBytes) {
            *error = "-D: '" + text + "' is not r, i or 1 to " + std::to_string(maxBytes) + " hex bytes";
            return false;
        }
        fixedDataLen_ = static_cast<int>(text.size() / 2);
        for (int i = 0; i < fixedDataLen_; ++i) {
            fixedData_[i] = static_cast<uint8_t>(std::strtoul(text.substr(2 * i, 2).c_str(), nullptr, 16));
        }
    }
    lengths_ = Lengths(plan_);
    const std::vector<uint8_t>& lengths = lengths_;
    if (plan_.lenMode != "r" && plan_.lenMode != "i") {
        unsigned long len = 0;
        const bool ok = ParseUnsigned(plan_.lenMode, 10, 64, &len);
        if (!ok || (!plan_.remote && std::find(lengths.begin(), lengths.end(), len) == lengths.end()) ||
            (plan_.remote && len > 8)) {
            *error = "-L: '" + plan_.lenMode + "' is not r, i or a length of " +
                     (plan_.fd ? "0-8, 12, 16, 20, 24, 32, 48 or 64" : "0-8") +
                     (plan_.sequence ? " of at least 4 (--seq)" : "");
            return false;
        }
        fixedLen_ = static_cast<int>(len);
    } else if (fixedDataLen_ >= 0 && plan_.lenMode == "r") {
        // Fixed data without a length: the data's own length, rounded up to one a frame
        // can have (and to 4 for the counter).
        unsigned len = static_cast<unsigned>(fixedDataLen_);
        if (plan_.sequence && len < 4) len = 4;
        fixedLen_ = plan_.fd ? FdLengthAtLeast(len) : static_cast<int>(len);
    }
    return true;
}

uint8_t Generator::NextLength() {
    if (fixedLen_ >= 0) return static_cast<uint8_t>(fixedLen_);
    if (plan_.remote) {
        if (plan_.lenMode == "i") return static_cast<uint8_t>(lenIndex_++ % 9);
        return static_cast<uint8_t>(random_() % 9);
    }
    if (plan_.lenMode == "i") return lengths_[lenIndex_++ % lengths_.size()];
    return lengths_[random_() % lengths_.size()];
}

Frame Generator::Next() {
    Frame f;
    f.channel = plan_.channel;
    f.extended = plan_.extended;
    f.fd = plan_.fd;
    f.brs = plan_.brs;
    f.remote = plan_.remote;
    const uint32_t idMask = plan_.extended ? 0x1FFFFFFF : 0x7FF;
    if (plan_.idMode == "r") {
        f.id = static_cast<uint32_t>(random_()) & idMask;
    } else if (plan_.idMode == "i") {
        f.id = idCounter_++ & idMask;
    } else {
        f.id = fixedId_;
    }
    f.len = NextLength();
    if (!f.remote) {
        if (plan_.dataMode == "r") {
            for (uint8_t i = 0; i < f.len; i += 8) {
                const uint64_t r = random_();
                for (uint8_t k = 0; k < 8 && i + k < f.len; ++k) f.data[i + k] = static_cast<uint8_t>(r >> (8 * k));
            }
        } else if (plan_.dataMode == "i") {
            for (uint8_t k = 0; k < 8 && k < f.len; ++k) f.data[k] = static_cast<uint8_t>(dataCounter_ >> (8 * k));
            ++dataCounter_;
        } else {
            for (int k = 0; k < f.len && k < fixedDataLen_; ++k) f.data[k] = fixedData_[k];
        }
        if (plan_.sequence) PutSequence(&f, sequence_++);
    }
    return f;
}

}  // namespace ternlink::cli
