// What may follow the audio of a WAVE file and is proven not to be audio: a
// tail of whole chunks that writers put after the audio, then whole tags
// (ID3v2, APEv2, ID3v1) in any order, ending exactly at the end of the file;
// or whole such chunks ending exactly where the RIFF size says the file ends.
// A tag is whole only where its own sizes account for it byte for byte, from
// its header and footer alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/byte_source.h"
#include "core/riff_layout.h"

// The bytes of the last part of a file that are searched for the start of a
// proven tail, in one read.
inline constexpr std::uint64_t kTailSearched = 65536;

// The length of the tag whose first bytes are `head` (10 or more of them for
// ID3v2, 32 for an APEv2 header, 3 for ID3v1), where they begin a tag that
// states its length from its start; 0 otherwise. An ID3v2 footer and an APEv2
// tag's footer are checked by the caller.
std::uint64_t Id3v2Length(std::span<const unsigned char> head);
inline constexpr std::uint64_t kId3v1Length = 128;
bool Id3v1At(std::span<const unsigned char> head);

// An APEv2 (or APEv1) footer: 32 bytes from "APETAGEX".
struct ApeFooter {
  std::uint64_t length = 0;  // of the whole tag, its header included where it has one
  bool withHeader = false;
};
std::optional<ApeFooter> ApeFooterOf(std::span<const unsigned char> bytes);

// Whether whole tags fill the file from `pos` (short of its end) to its end.
bool TagsToEnd(FileView& file, std::uint64_t pos);

// The earliest offset at or after `from`, within the last kTailSearched bytes
// of the file, where a proven tail begins; `statedEnd` is where the RIFF size
// says the file ends, where that is short of its length. An APEv2 tag without
// a header counts only where something before it fixes where it begins. Each
// offset is looked at once: the search is linear in the bytes searched.
struct ProvenTail {
  std::uint64_t begin = 0;      // where it begins
  std::uint64_t chunksEnd = 0;  // where its chunks end: begin where it begins with a tag
};
std::optional<ProvenTail> EarliestProvenTail(FileView& file, std::uint64_t from, std::optional<std::uint64_t> statedEnd,
                                             ByteOrder order);
