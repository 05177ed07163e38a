// Pieces of the dynamic configuration that read on their own: the path splitter and
// the bit-timing objects of the two baud-rate settings.
#pragma once

#include <cjson/cJSON.h>

#include <string>
#include <vector>

namespace ternlink {

// The pieces between the delimiters, in order: empty pieces between two adjacent
// delimiters are kept, an empty piece after a final delimiter is not; "" gives none.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// For "NominalBaud" and "DataBaud": adds under that name an object with TSEG1, TSEG2,
// SJW and BRP of the bit rate the value names (empty for a rate the table lacks) and
// returns true. Other names: false, nothing added.
bool AddBaudTiming(const std::string& name, const std::string& value, cJSON* parent);

// A value text as a decimal integer: leading blanks, an optional sign, the digits up
// to the first other character; 0 without digits, saturated to the int range.
int ReadDecimal(const std::string& text);

}  // namespace ternlink
