// Header repair: find the data chunk near the start of a wave file and make the
// size stored for it agree with the bytes that really follow. FIX_SIZE is the
// thin I/O shell around the decision, and Assem4 and Decon4 the codec of the
// 32-bit size.
#pragma once

#include <cstdint>
#include <span>

#include "header_decision.h"

// Four bytes, least significant first, as a signed 32-bit value (modulo 2^32).
std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes);
// n in two's complement, least significant byte first: Assem4(Decon4(n)) == n.
void Decon4(std::int32_t n, std::span<unsigned char, 4> out);

struct WaveTarget;

// Checks one wave file, rewrites its size field when it is wrong, and prints
// exactly one report line on standard output.
void FIX_SIZE(const char* path);
void FIX_SIZE(const WaveTarget& target);
