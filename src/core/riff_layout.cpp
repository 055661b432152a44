#include "core/riff_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace {

bool Equals(std::span<const unsigned char> bytes, const char (&tag)[5]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), tag, 4) == 0;
}

}  // namespace

Form FormOf(std::span<const unsigned char> first) {
  Form form;
  if (first.size() < 12 || !Equals(first.subspan(8), "WAVE")) return form;
  form.riff = Equals(first, "RIFF");
  const bool rifx = Equals(first, "RIFX");
  form.wide = Equals(first, "RF64") || Equals(first, "BW64");
  form.chunked = form.riff || rifx || form.wide;
  form.order = rifx ? ByteOrder::Big : ByteOrder::Little;
  return form;
}

std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes) {
  const std::uint32_t value = std::uint32_t{fourbytes[0]} | std::uint32_t{fourbytes[1]} << 8 |
                              std::uint32_t{fourbytes[2]} << 16 | std::uint32_t{fourbytes[3]} << 24;
  return static_cast<std::int32_t>(value);  // modulo 2^32, well defined since C++20
}

void Decon4(std::int32_t n, std::span<unsigned char, 4> out) {
  const auto value = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint32_t Size32(std::span<const unsigned char, 4> bytes, ByteOrder order) {
  std::array<unsigned char, 4> little{};
  std::copy(bytes.begin(), bytes.end(), little.begin());
  if (order == ByteOrder::Big) std::reverse(little.begin(), little.end());
  return static_cast<std::uint32_t>(Assem4(little));
}

void PutSize32(std::uint32_t n, ByteOrder order, std::span<unsigned char, 4> out) {
  Decon4(static_cast<std::int32_t>(n), out);
  if (order == ByteOrder::Big) std::reverse(out.begin(), out.end());
}

std::uint32_t RiffSizeEnding(std::uint64_t end) {
  return end - 8 > kMarker ? kMarker : static_cast<std::uint32_t>(end - 8);
}

std::uint64_t Size64(std::span<const unsigned char, 8> bytes) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) n = n << 8 | bytes[7 - i];
  return n;
}

void PutSize64(std::uint64_t n, std::span<unsigned char, 8> out) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(n >> (8 * i));
}

Ds64Sizes ReadDs64Sizes(std::span<const unsigned char, kDs64SizesLength> bytes) {
  constexpr std::size_t kData = kDs64DataSizeAt - kDs64RiffSizeAt;
  constexpr std::size_t kCount = kDs64SampleCountAt - kDs64RiffSizeAt;
  return {Size64(bytes.first<8>()), Size64(bytes.subspan<kData, 8>()), Size64(bytes.subspan<kCount, 8>())};
}

void PutDs64Sizes(const Ds64Sizes& sizes, std::span<unsigned char, kDs64SizesLength> out) {
  constexpr std::size_t kData = kDs64DataSizeAt - kDs64RiffSizeAt;
  constexpr std::size_t kCount = kDs64SampleCountAt - kDs64RiffSizeAt;
  PutSize64(sizes.riffSize, out.first<8>());
  PutSize64(sizes.dataSize, out.subspan<kData, 8>());
  PutSize64(sizes.sampleCount, out.subspan<kCount, 8>());
}

namespace {

std::uint16_t Field16(std::span<const unsigned char> body, std::size_t at, ByteOrder order) {
  const unsigned hi = body[order == ByteOrder::Big ? at : at + 1];
  const unsigned lo = body[order == ByteOrder::Big ? at + 1 : at];
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

// The format code of WAVE_FORMAT_EXTENSIBLE: the first field of its sub-format
// GUID (body bytes 24 to 27) is 32-bit, in the file's byte order, and holds the
// code in its low 16 bits. Where its high 16 bits are not zero, the code is
// taken from the first two bytes, as sox writes RIFX: a 16-bit code first.
std::uint16_t SubFormat(std::span<const unsigned char> body, ByteOrder order) {
  const std::uint32_t field = Size32(body.subspan(24).first<4>(), order);
  return field >> 16 == 0 ? static_cast<std::uint16_t>(field) : Field16(body, 24, order);
}

// Formats whose every frame is block-align bytes: PCM, IEEE float, A-law, mu-law.
bool FixedFrames(std::uint16_t tag) { return tag == 1 || tag == 3 || tag == 6 || tag == 7; }

}  // namespace

std::uint32_t FrameSize(std::span<const unsigned char> body, std::uint32_t bodySize, ByteOrder order) {
  if (bodySize < 16 || body.size() < 16) return 0;
  const std::uint16_t tag = Field16(body, 0, order);
  constexpr std::uint16_t kExtensible = 0xFFFE;
  const bool fixed = FixedFrames(tag) ||
                     (tag == kExtensible && bodySize >= 40 && body.size() >= 40 && FixedFrames(SubFormat(body, order)));
  if (!fixed) return 0;
  const std::uint32_t channels = Field16(body, 2, order);
  const std::uint32_t blockAlign = Field16(body, 12, order);
  const std::uint32_t bits = Field16(body, 14, order);
  return blockAlign >= 1 && blockAlign == channels * ((bits + 7) / 8) ? blockAlign : 0;
}

namespace {

// Metadata that recorders, editors and libraries write after the data chunk:
// titles and tags (LIST, id3 , ID3 , DISP), cue points, regions and playlists
// (cue , regn, plst), broadcast and production data (bext, iXML, axml, cart,
// _PMX, umid, minf, elm1, DGDA, ResU, strc), audio definition model and Dolby
// metadata (chna, bxml, sxml, dbmd), sampler and loop data (smpl, inst, acid),
// peak levels (levl), checksums (MD5 ), and padding (JUNK, PAD , FLLR).
constexpr const char* kWrittenAfterAudio[] = {
    "LIST", "id3 ", "ID3 ", "DISP", "cue ", "regn", "plst", "bext", "iXML", "axml", "cart", "_PMX", "umid",
    "minf", "elm1", "DGDA", "ResU", "strc", "chna", "bxml", "sxml", "dbmd", "smpl", "inst", "acid", "levl",
    "MD5 ", "JUNK", "PAD ", "FLLR"};

}  // namespace

// The IDs as four bytes read at once, so that a search over many offsets
// compares words, not strings.
namespace {

std::uint32_t Word(const unsigned char* id) {
  std::uint32_t w = 0;
  std::memcpy(&w, id, 4);
  return w;
}

}  // namespace

bool WrittenAfterAudio(std::span<const unsigned char> id) {
  static const auto kWords = [] {
    std::array<std::uint32_t, std::size(kWrittenAfterAudio)> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
      words[i] = Word(reinterpret_cast<const unsigned char*>(kWrittenAfterAudio[i]));
    }
    return words;
  }();
  return id.size() >= 4 && std::find(kWords.begin(), kWords.end(), Word(id.data())) != kWords.end();
}

bool BeginsWrittenAfterAudio(std::span<const unsigned char> bytes) {
  if (bytes.size() >= 4) return WrittenAfterAudio(bytes);
  return !bytes.empty() && std::any_of(std::begin(kWrittenAfterAudio), std::end(kWrittenAfterAudio),
                                       [&](const char* k) { return std::memcmp(bytes.data(), k, bytes.size()) == 0; });
}

bool Chunk::Is(const char (&tag)[5]) const { return Equals(id, tag); }

bool ChunkWalk::StandsAt(std::uint64_t pos, Chunk& chunk) {
  const std::uint64_t length = file_.length();
  if (pos > length || length - pos < 8) return false;
  const auto bytes = file_.Bytes(pos, 8);
  if (bytes.size() < 8) return false;  // a failed read: the caller sees file_.failed()
  if (!std::all_of(bytes.begin(), bytes.begin() + 4, [](unsigned char c) { return c >= 0x20 && c <= 0x7E; })) {
    return false;
  }
  chunk.pos = pos;
  std::copy_n(bytes.begin(), 4, chunk.id.begin());
  chunk.size = Size32(bytes.subspan<4, 4>(), order_);
  if (rules_.formIdsBreak && (chunk.Is("RIFF") || chunk.Is("RIFX") || chunk.Is("RF64") || chunk.Is("BW64"))) {
    return false;
  }
  const bool exempt = rules_.dataSizeExempt && chunk.Is("data");
  return exempt || chunk.size <= length - pos - 8;
}

Step ChunkWalk::Start(std::uint64_t pos) {
  if (pos == file_.length()) return {Step::End, pos};
  if (pos > rules_.limit) return {Step::Beyond, pos};
  Step step{Step::AtChunk, pos};
  if (!StandsAt(pos, step.chunk)) step.kind = Step::Broken;
  return step;
}

Step ChunkWalk::After(std::uint64_t pos, std::uint64_t size) {
  const std::uint64_t next = pos + 8 + size;
  if (size % 2 == 0) return Start(next);
  steppedOverOdd_ = true;
  // An odd body is followed by a pad byte, which some writers leave out.
  const std::uint64_t padded = next + 1;
  if (next == file_.length() || padded == file_.length()) return {Step::End, padded};
  if (next > rules_.limit) return {Step::Beyond, padded};
  // The unpadded position is looked at first, so that one read holds both.
  Step unpadded{Step::AtChunk, next};
  const bool standsUnpadded = StandsAt(next, unpadded.chunk);
  if (rules_.pad == PadRule::UnpaddedFirst && standsUnpadded) return unpadded;
  Step step{Step::AtChunk, padded};
  if (StandsAt(padded, step.chunk)) return padded > rules_.limit ? Step{Step::Beyond, padded} : step;
  if (rules_.pad == PadRule::UnpaddedFirst) return {Step::Broken, next};
  if (standsUnpadded) return unpadded;
  return {padded > rules_.limit ? Step::Beyond : Step::Broken, padded};
}
