// Header repair: find the "data" tag near the start of a wave file and make the
// 32-bit size stored after it agree with the bytes that really follow.
//
// The decision is a pure function of the file's first bytes and its length, so it
// can be tested and fuzzed without files; FIX_SIZE is the thin I/O shell around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// The tag is searched at even offsets from kFirstProbe to kLastProbe inclusive.
inline constexpr std::uint64_t kFirstProbe = 2;
inline constexpr std::uint64_t kLastProbe = 131072;
// Bytes that can matter to the decision: a tag at the last probe and its size field.
inline constexpr std::size_t kWindow = kLastProbe + 8;
// The first read; nearly every tag stands well inside it.
inline constexpr std::size_t kFirstRead = 4096;

// Four bytes, least significant first, as a signed 32-bit value (modulo 2^32).
std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes);
// n in two's complement, least significant byte first: Assem4(Decon4(n)) == n.
void Decon4(std::int32_t n, std::span<unsigned char, 4> out);

enum class Verdict {
  NeedMore,    // the bytes given end before the answer is known: read the rest of the window
  NoTag,       // no "data" at an even offset from 2 to 131072
  Incomplete,  // the file ends inside the size field
  TooLarge,    // the payload is 4 GiB or more and cannot be stated in 32 bits
  Correct,     // the stored size equals the payload length
  Fix,         // the stored size differs: write newDsize at h + 4
};

struct Decision {
  Verdict verdict = Verdict::NoTag;
  std::uint64_t h = 0;          // offset of the tag, when one was found
  std::uint32_t oldDsize = 0;   // the stored size, when it could be read
  std::uint64_t payload = 0;    // length - (h + 8), when the size field is whole
};

// `head` holds the first bytes of a file whose length is `length` (any bytes past
// `length` are ignored). With head.size() >= min(length, kWindow) the verdict is
// never NeedMore.
Decision DecideHeader(std::span<const unsigned char> head, std::uint64_t length);

struct WaveTarget;

// Checks one wave file, rewrites its four size bytes when they are wrong, and
// prints exactly one report line on standard output.
void FIX_SIZE(const char* path);
void FIX_SIZE(const WaveTarget& target);
