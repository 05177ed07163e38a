// The one reader of decimal integer text in the device layer. A decimal is blanks
// (as isspace counts them), an optional '+' or '-', and one or more digits; digits
// beyond any 64-bit value are still read, as a value out of every range.
#pragma once

#include <cstdint>
#include <string_view>

namespace ternlink {

// The whole text as a decimal followed by nothing but blanks; true and its value in
// out when it is one and lies within [min, max], else false and out unchanged.
bool ParseDecimal(std::string_view text, int64_t min, int64_t max, int64_t& out);

// The decimal at the start of text, up to the first character that cannot continue
// it; 0 when it has no digits, a value beyond [min, max] saturated to the nearer end.
int64_t ReadDecimalPrefix(std::string_view text, int64_t min, int64_t max);

}  // namespace ternlink
