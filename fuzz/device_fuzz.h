// The fuzz target of a device's receive path, callable from libFuzzer's entry point
// and from the normal test suite (which replays the seed corpus through it).
//
// Input: the layout of the packet target. Bytes 0-3 seed the split points
// (little-endian; top bit set: one block); bit 24 turns the merged receive mode on,
// bit 25 spreads the blocks over two senders. The rest is the byte stream, delivered
// through a fake transport's receive callback to a started device whose CAN channels
// are all started. Once every sender has left and the device has drained its
// decoders, everything filed is read back through the device's read operations and
// checked against what an independent decode of the same blocks says arrived:
// the same records in the same order, counters that agree, nothing more.
// Broken invariants abort the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ternlink::fuzz {

int FuzzDeviceReceive(const uint8_t* data, size_t size);

}  // namespace ternlink::fuzz
