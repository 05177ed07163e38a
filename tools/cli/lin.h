// LIN frames as the tool shows, reads and writes them. A LIN frame travels as a Frame
// with lin set: its identifier (0-3F) in id, its data bytes, and for an error report
// error set with the device's error bits in linErrors. Everything here works on values
// alone; the device side is in lin_session.cpp.
//
//   send syntax   12#0102     a master header for identifier 12 answered with 01 02
//                 12#         a bare header, answered by whichever node publishes 12
//   dump columns  "  lin0  12   [2]  01 02", errors with "   LINERROR: error bits 0x04"
//   log lines     "(1700000000.000100) lin0 012#0102": the channel name is the LIN
//                 marker; readers of SocketCAN logs read the line as a frame of
//                 interface lin0. An error report is an error-frame line of lin0,
//                 "lin0 20000088#0000000000041202": classes protocol and bus error,
//                 data byte 5 the error bits, 6 the identifier, 7 the data length.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame.h"
#include "ternlink.h"

namespace ternlink::cli {

// The LIN bit rate the tool configures its LIN channels with.
inline constexpr uint32_t kLinBitrate = 19200;
inline constexpr uint8_t kLinMaxId = 0x3F;

// "lin0" to 0; false for anything else, or a number from YCAN_MAX_LIN_CHANNELS up.
bool ParseLinChannelName(std::string_view text, uint8_t* channel);
std::string LinChannelName(uint8_t channel);

// The send syntax above; false with a message that names the bad part.
bool ParseLinFrameText(std::string_view text, Frame* frame, std::string* error);

// A LIN item of the merged receive (data type LIN or LIN error) as a frame; false for
// any other item.
bool LinFrameFromObject(const tagYCANDataObj& object, Frame* frame);

// The frame text of a LIN log line ("012#0102", or the error form above).
std::string LinFrameText(const Frame& frame);
// The dump columns of a LIN frame after the time stamp.
std::string LinDumpColumns(const Frame& frame, int nameWidth);

}  // namespace ternlink::cli
