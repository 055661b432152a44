// The header decision: what a WAVE file's header says of its audio, whether
// that agrees with the bytes that really follow, and which header fields to
// write where it does not.
//
// It is a pure function of a file's bytes and its length, read through a
// ByteSource, so it can be tested and fuzzed without files; FIX_SIZE is the thin
// I/O shell around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_source.h"

// Where the data chunk may stand: a walk over the chunks of a RIFF, RIFX, RF64
// or BW64 WAVE file meets it wherever it stands, reading at most
// kMostHeadersPastWindow headers from kLastProbe on; where that walk breaks, it
// is searched at even offsets from the break up to kLastProbe.
inline constexpr std::uint64_t kFirstProbe = 2;
inline constexpr std::uint64_t kLastProbe = 131072;
inline constexpr int kMostHeadersPastWindow = 64;
// Bytes that can matter to finding the tag: a tag at the last probe and its size field.
inline constexpr std::size_t kWindow = kLastProbe + 8;
// The first read; nearly every tag stands well inside it.
inline constexpr std::size_t kFirstRead = 4096;
// One read of the chunks that follow the audio, or of the last bytes of the
// file that are searched for a proven tail; also the most zero bytes after the
// end a header states that are taken for a recorder's preallocation.
inline constexpr std::size_t kTailRead = 65536;
// The most chunks after the audio that are walked; a file with more is left alone.
inline constexpr int kMaxTrailingChunks = 4096;

enum class Verdict {
  NoTag,       // not a WAVE file, or no data chunk found
  Unreadable,  // a read failed, or the file is shorter than its length said
  Incomplete,  // the file ends inside the size field, or an RF64 size has no ds64 to go to
  TooLarge,    // the audio is 4 GiB or more and cannot be stated in 32 bits
  Correct,     // the stored size agrees with the file
  Fix,         // make the writes, in their order
  Upgrade,     // a RIFF file of 4 GiB or more becomes RF64: make the writes, in their order
};

// The longest single write, and the most writes one decision asks for.
inline constexpr std::size_t kLongestWrite = 28;
inline constexpr std::size_t kMostWrites = 4;

// One write: the whole of a header field (or of neighbouring fields that go
// together) at its offset.
struct FieldWrite {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::array<unsigned char, kLongestWrite> bytes{};
  std::span<const unsigned char> Bytes() const { return std::span(bytes).first(length); }
  bool operator==(const FieldWrite&) const = default;
};

struct Decision {
  Verdict verdict = Verdict::NoTag;
  std::uint64_t h = 0;         // offset of the tag, when one was found
  std::uint64_t oldDsize = 0;  // the stored size that counts, when it could be read
  std::uint64_t payload = 0;   // length - (h + 8), when the size field is whole
  std::uint32_t frame = 0;     // the frame size the "fmt " chunk states, or 0 where it is not known
  // Fix and Upgrade: what to write, in this order. A run cut short between two
  // writes leaves a file that the next run finishes.
  std::array<FieldWrite, kMostWrites> writes{};
  std::size_t writeCount = 0;
  std::span<const FieldWrite> Writes() const { return std::span(writes).first(writeCount); }
  void Add(std::uint64_t offset, std::span<const unsigned char> bytes);
};

// Decides what to do with a file of `length` bytes, read through `bytes`. The
// second decision, on the bytes as the writes would leave them, copies them
// into `scratch` (kWindow bytes or more), or where it is empty into a buffer of
// its own.
Decision DecideHeader(ByteSource& bytes, std::uint64_t length, std::span<unsigned char> scratch = {});
// The same for a file whose first bytes are `bytes` (the rest of `length` reads
// as zeros, as a sparse file does; bytes past `length` are not in it).
Decision DecideHeader(std::span<const unsigned char> bytes, std::uint64_t length);
