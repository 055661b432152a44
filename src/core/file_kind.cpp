/*
 * Names a file's format from its first 4 KiB, plus four bytes behind an ID3v2 tag. The tag is
 * tested first, then the signatures, then a start of zeros, and the first match decides. The
 * helpers share no state, and each checks the span's size, so a short file just fails to match.
 */
#include "core/file_kind.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

namespace {

using Bytes = std::span<const unsigned char>;

bool At(Bytes b, std::size_t at, std::string_view text) {
  return b.size() >= at + text.size() && std::memcmp(b.data() + at, text.data(), text.size()) == 0;
}

// Wave64's RIFF GUID, 66666972-912E-11CF-A5D6-28DB04C10000, as it is stored.
constexpr std::string_view kWave64{"riff\x2E\x91\xCF\x11\xA5\xD6\x28\xDB\x04\xC1\x00\x00", 16};

// An MPEG audio frame header: the sync bits, and no reserved version, layer,
// bitrate or sample rate.
bool MpegFrame(Bytes b) {
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
  const unsigned version = (b[1] >> 3) & 3u;
  const unsigned layer = (b[1] >> 1) & 3u;
  const unsigned bitrate = b[2] >> 4;
  const unsigned rate = (b[2] >> 2) & 3u;
  return version != 1 && layer != 0 && bitrate != 15 && rate != 3;
}

// The length of the ID3v2 tag that starts `b`, footer included, or 0 where none does.
std::uint64_t Id3Length(Bytes b) {
  if (b.size() < 10 || !At(b, 0, "ID3") || b[3] == 0xFF || b[4] == 0xFF) return 0;
  std::uint64_t size = 0;
  // Seven bits a byte, highest first: 00 00 02 01 gives 2 * 128 + 1 = 257, so 267 with the header.
  for (std::size_t i = 6; i < 10; ++i) {
    if (b[i] >= 0x80) return 0;
    size = size << 7 | b[i];
  }
  return 10 + size + ((b[5] & 0x10) != 0 ? 10 : 0);
}

FileKind Signature(Bytes b) {
  if (At(b, 0, kWave64)) return FileKind::Wave64;
  if (At(b, 0, "FORM") && At(b, 8, "AIFF")) return FileKind::Aiff;
  if (At(b, 0, "FORM") && At(b, 8, "AIFC")) return FileKind::AiffC;
  // The explicit length keeps the zero byte, where a plain literal would end.
  if (At(b, 0, std::string_view("caff\x00\x01", 6))) return FileKind::Caf;
  if (At(b, 0, "fLaC")) return FileKind::Flac;
  if (At(b, 0, "OggS")) return FileKind::Ogg;
  if (At(b, 0, "\x1A\x45\xDF\xA3")) return FileKind::Matroska;
  for (const std::string_view box : {"ftyp", "moov", "mdat", "wide"}) {
    if (At(b, 4, box)) return FileKind::Mp4;
  }
  // Comes last, as a few header bits are weaker evidence than the texts above.
  if (MpegFrame(b)) return FileKind::Mp3;
  return FileKind::Unknown;
}

}  // namespace

KindFound SniffKind(ByteSource& bytes, std::uint64_t length) {
  if (length == 0) return {FileKind::Empty, 0};
  const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(length, kZerosRead));
  const Bytes b = bytes.Read(0, first);
  if (b.size() < first) return {};  // a read that failed tells nothing
  if (const std::uint64_t tag = Id3Length(b); tag != 0) {
    // This read ends the validity of `b`, which this branch no longer uses. A tag reaching the
    // file's end, or a failed read, gives Mp3.
    if (tag < length && At(bytes.Read(tag, 4), 0, "RIFF")) return {FileKind::Id3Wave, tag};
    return {FileKind::Mp3, 0};
  }
  if (const FileKind kind = Signature(b); kind != FileKind::Unknown) return {kind, 0};
  // `b` is not empty here; all_of would accept an empty span.
  if (std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; })) return {FileKind::Zeros, 0};
  return {};
}
