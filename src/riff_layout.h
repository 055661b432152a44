// The layout of a RIFF-style WAVE file: its form, the byte order of its sizes,
// and the one step from a chunk to the next that every walk over its chunks
// takes. What differs between RIFF, RIFX and RF64 is held as data (Form), not as
// copies of the walk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "byte_source.h"

enum class ByteOrder { Little, Big };

// What the first twelve bytes say of a file.
struct Form {
  bool chunked = false;  // "RIFF", "RIFX", "RF64" or "BW64" at 0 and "WAVE" at 8: its chunks can be walked
  bool wide = false;     // RF64 or BW64: a 32-bit size of 0xFFFFFFFF defers to the ds64 chunk
  ByteOrder order = ByteOrder::Little;  // RIFX stores every size big-endian
};
Form FormOf(std::span<const unsigned char> first);

std::uint32_t Size32(std::span<const unsigned char, 4> bytes, ByteOrder order);
void PutSize32(std::uint32_t n, ByteOrder order, std::span<unsigned char, 4> out);
// The 64-bit sizes of ds64, always little-endian.
std::uint64_t Size64(std::span<const unsigned char, 8> bytes);
void PutSize64(std::uint64_t n, std::span<unsigned char, 8> out);

// In an RF64 or BW64 file: the ds64 chunk stands first, at 12, and its data size
// at 28 to 35.
inline constexpr std::uint64_t kDs64At = 12;
inline constexpr std::uint64_t kDs64DataSizeAt = 28;
inline constexpr std::uint32_t kDs64MinSize = 28;

struct Chunk {
  std::uint64_t pos = 0;  // where its 8-byte header starts
  std::array<unsigned char, 4> id{};
  std::uint32_t size = 0;  // as stored: the body, without a pad byte
  bool Is(const char (&tag)[5]) const;
};

// How a walk judges whether a header stands.
struct WalkRules {
  bool dataSizeExempt = false;  // a "data" header stands whatever its size says (it is what is checked)
  bool formIdsBreak = false;    // a "RIFF", "RIFX", "RF64" or "BW64" chunk does not stand (files joined with cat)
  std::uint64_t limit = UINT64_MAX;  // a walk that would go past this position goes Beyond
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

 private:
  FileView& file_;
  ByteOrder order_;
  WalkRules rules_;
};
