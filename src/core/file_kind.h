// What a file that is not WAVE is, as its first bytes tell: the audio and
// container formats most often saved under a wave file's name, an empty file,
// a start lost to zeros, and a WAVE file behind an ID3v2 tag.
#pragma once

#include <cstdint>

#include "core/byte_source.h"

enum class FileKind {
  Unknown,  // the first bytes tell nothing
  Wave64,
  Aiff,
  AiffC,
  Caf,
  Flac,
  Ogg,
  Matroska,  // Matroska or WebM
  Mp4,       // MP4 or QuickTime
  Mp3,       // an ID3v2 tag not followed by RIFF, or an MPEG audio frame header
  Id3Wave,   // RIFF behind an ID3v2 tag
  Empty,
  Zeros,     // the first 4 KiB (or the whole of a shorter file) are zero bytes
};

struct KindFound {
  FileKind kind = FileKind::Unknown;
  std::uint64_t riffAt = 0;  // for Id3Wave: where RIFF begins, the tag's length
};

// How many first bytes are read for the zeros: the same as the decision's first read.
inline constexpr std::size_t kZerosRead = 4096;

// Tells what the file of `length` bytes read through `bytes` is, from its first
// bytes (and, behind an ID3v2 tag, the four bytes after it).
KindFound SniffKind(ByteSource& bytes, std::uint64_t length);
