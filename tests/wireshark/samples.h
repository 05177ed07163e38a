// The sample printer of wire_samples. The library's own packets are built in a file of
// their own, so the simulator's protocol names and the library's never meet in one file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One "NAME SIDE HEX" line; SIDE is 'd' (device) or 'l' (library).
void PrintPacket(const std::string& name, char side, const std::vector<uint8_t>& packet);

// The packets the library's encoder builds, side 'l'.
void PrintLibrarySends();
