// The fuzz target of the packet protocol, callable from libFuzzer's entry point and
// from the normal test suite (which replays the seed corpus through it).
//
// Input: bytes 0-3 seed the split points (little-endian; top bit set: one block;
// bits 24-25 pick the ring size), the rest is the byte stream a peer sends. The
// stream goes through a fresh CPacketDecoder in blocks of 1 to 257 bytes, every
// packet that comes out through
// every decoder and conversion the dispatcher uses, and the whole stream once more
// as one unframed "packet". Broken invariants abort the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ternlink::fuzz {

int FuzzPacketStream(const uint8_t* data, size_t size);

}  // namespace ternlink::fuzz
