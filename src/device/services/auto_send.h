// The read-back of a device's periodic-send table from its JSON pages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/packet_items.h"

namespace ternlink {

// Appends the entries "Msg<first>" .. "Msg<first + count - 1>" of one page, stopping
// at the first one missing; returns how many were appended (0 when text is not JSON).
int32_t ParseAutoSendPage(uint32_t channel, uint32_t first, uint32_t count, const std::string& text,
                          std::vector<AutoSendItem>& items);

}  // namespace ternlink
