// Header repair: find the data chunk near the start of a wave file and make the
// size stored for it agree with the bytes that really follow. FIX_SIZE is the
// thin I/O shell around the decision, and Assem4 and Decon4 the codec of the
// 32-bit size.
#pragma once

#include <cstdint>
#include <span>

#include "header_decision.h"
#include "riff_layout.h"  // Assem4 and Decon4


struct WaveTarget;

// Checks one wave file, rewrites its size field when it is wrong, and prints
// exactly one report line on standard output.
void FIX_SIZE(const char* path);
void FIX_SIZE(const WaveTarget& target);
