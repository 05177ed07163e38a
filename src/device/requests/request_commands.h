// The command byte of every request the library sends through the request channel.
#pragma once

#include <cstdint>

namespace ternlink {

// clang-format off
enum RequestCommand : uint8_t {
    kCommandDeviceInf     = 1,   // empty body; answer: identity JSON
    kCommandStateText     = 2,   // {"Type":n}; answer: the state text
    kCommandAutoSendTable = 3,   // {"Chn","Offset","Num"}; answer: "Msg<k>" entries
    kCommandChannelRemain = 4,   // {"Chn"}; answer: "Remain"
    kCommandChannel       = 5,   // {"Chn"}; result only
    kCommandConfig        = 6,   // a JSON configuration (LIN or dynamic); result only
    kCommandLinInfo       = 8,   // {"Chn"} of a LIN channel; answer: "Chn", "Size", "Remain"
    kCommandConfigAlt     = 12,  // a dynamic configuration, alternative form; result only
    kCommandUdsRequest    = 15,  // JSON, zero, raw data; answer likewise
    kCommandUdsStatus     = 16,  // {"ReqID"}; answer: "Status"
    kCommandUdsControl    = 17,  // {"ReqID","CtrlType"}; answer: "Status"
};
// clang-format on

}  // namespace ternlink
