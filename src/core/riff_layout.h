// The layout of a RIFF-style WAVE file: its form, the byte order of its sizes,
// and the one step from a chunk to the next that every walk over its chunks
// takes. What differs between RIFF, RIFX and RF64 is held as data (Form), not as
// copies of the walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_source.h"

enum class ByteOrder { Little, Big };

// What the first twelve bytes say of a file.
struct Form {
  bool chunked = false;  // "RIFF", "RIFX", "RF64" or "BW64" at 0 and "WAVE" at 8: a WAVE file
  bool riff = false;     // plain RIFF, the one form that can become RF64 in place
  bool wide = false;     // RF64 or BW64: the sizes that count are in the ds64 chunk
  ByteOrder order = ByteOrder::Little;  // RIFX stores every size big-endian
};
Form FormOf(std::span<const unsigned char> first);

// The 32-bit codec of a size as RIFF stores it. Four bytes, least significant
// first, as a signed 32-bit value (modulo 2^32):
std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes);
// n in two's complement, least significant byte first: Assem4(Decon4(n)) == n.
void Decon4(std::int32_t n, std::span<unsigned char, 4> out);

// A 32-bit size in a file's byte order.
std::uint32_t Size32(std::span<const unsigned char, 4> bytes, ByteOrder order);
void PutSize32(std::uint32_t n, ByteOrder order, std::span<unsigned char, 4> out);
// The 64-bit sizes of ds64, always little-endian.
std::uint64_t Size64(std::span<const unsigned char, 8> bytes);
void PutSize64(std::uint64_t n, std::span<unsigned char, 8> out);

// A 32-bit size of all ones: a pipe's placeholder in RIFF and RIFX, and in RF64
// and BW64 the marker that sends a reader to the ds64 chunk.
inline constexpr std::uint32_t kMarker = 0xFFFFFFFF;

// The RIFF size: 8 bytes short of the file's end, as the writer saw it.
inline constexpr std::uint64_t kRiffSizeAt = 4;
// The 32-bit RIFF size that states a file ending at `end`; past 32 bits, all ones.
std::uint32_t RiffSizeEnding(std::uint64_t end);

// In an RF64 or BW64 file the ds64 chunk stands first, at 12. Its body holds
// the RIFF size (20 to 27), the data size (28 to 35), the sample count (36 to
// 43) and the length of a table of further sizes (44 to 47).
inline constexpr std::uint64_t kDs64At = 12;
inline constexpr std::uint64_t kDs64RiffSizeAt = 20;
inline constexpr std::uint64_t kDs64DataSizeAt = 28;
inline constexpr std::uint64_t kDs64SampleCountAt = 36;
inline constexpr std::uint32_t kDs64MinSize = 28;
// The three sizes of a ds64 body, as they stand from kDs64RiffSizeAt.
struct Ds64Sizes {
  std::uint64_t riffSize = 0;
  std::uint64_t dataSize = 0;
  std::uint64_t sampleCount = 0;
};
inline constexpr std::size_t kDs64SizesLength = kDs64SampleCountAt + 8 - kDs64RiffSizeAt;
Ds64Sizes ReadDs64Sizes(std::span<const unsigned char, kDs64SizesLength> bytes);
void PutDs64Sizes(const Ds64Sizes& sizes, std::span<unsigned char, kDs64SizesLength> out);

// The frame size of the audio a "fmt " chunk describes, from the first
// kFmtBodyKept bytes of its body (`body`) and the body's size: its block align,
// where the format is one whose frames all have that size (PCM, IEEE float,
// A-law, mu-law, or one of those inside WAVE_FORMAT_EXTENSIBLE) and the block
// align agrees with the channels and bits it states; otherwise 0, frames
// unknown.
inline constexpr std::size_t kFmtBodyKept = 40;
std::uint32_t FrameSize(std::span<const unsigned char> body, std::uint32_t bodySize, ByteOrder order);

// Whether a chunk ID is one that writers put after the audio: a chunk of these
// that the end of the file cuts short is a copy cut inside its metadata, not
// audio.
bool WrittenAfterAudio(std::span<const unsigned char> id);
// Whether `bytes`, fewer than a chunk header, begin as such a chunk does: the
// bytes present are the start of one of those IDs (all four, where there are
// four or more).
bool BeginsWrittenAfterAudio(std::span<const unsigned char> bytes);

struct Chunk {
  std::uint64_t pos = 0;  // where its 8-byte header starts
  std::array<unsigned char, 4> id{};
  std::uint32_t size = 0;  // as stored: the body, without a pad byte
  bool Is(const char (&tag)[5]) const;
};

// Where a walk looks for the next header after a chunk of odd size. Writers
// should put a pad byte there; some leave it out. A writer does one or the
// other throughout, so a walk that went wrong one way is tried the other way.
enum class PadRule {
  PaddedFirst,    // the padded position if a header stands there, else the unpadded one
  UnpaddedFirst,  // the unpadded position if a header stands there, else the padded one
};

// How a walk judges whether a header stands.
struct WalkRules {
  bool dataSizeExempt = false;  // a "data" header stands whatever its size says (it is what is checked)
  bool formIdsBreak = false;    // a "RIFF", "RIFX", "RF64" or "BW64" chunk does not stand (files joined with cat)
  std::uint64_t limit = UINT64_MAX;  // a walk that would go past this position goes Beyond
  PadRule pad = PadRule::PaddedFirst;
};

// Where a walk goes next.
struct Step {
  enum Kind {
    AtChunk,  // a header stands at pos
    End,      // the end of the file, reached with or without the last pad byte
    Broken,   // no header stands at pos, where the next one should
    Beyond,   // the next position lies past the walk's limit
  } kind;
  std::uint64_t pos = 0;
  Chunk chunk{};
};

class ChunkWalk {
 public:
  ChunkWalk(FileView& file, ByteOrder order, WalkRules rules) : file_(file), order_(order), rules_(rules) {}

  // The chunk whose header stands at `pos`: its 8 bytes lie whole in the file,
  // its ID is four printable ASCII bytes, and its body fits in the file.
  bool StandsAt(std::uint64_t pos, Chunk& chunk);
  // The first step of a walk that starts at `pos`.
  Step Start(std::uint64_t pos);
  // The step after the chunk whose header is at `pos` and whose body has `size`
  // bytes. The caller knows that pos + 8 + size lies within the file.
  Step After(std::uint64_t pos, std::uint64_t size);
  // Whether the walk has stepped over a chunk of odd size, where the other pad
  // rule could have gone elsewhere.
  bool SteppedOverOdd() const { return steppedOverOdd_; }

 private:
  FileView& file_;
  ByteOrder order_;
  WalkRules rules_;
  bool steppedOverOdd_ = false;
};
