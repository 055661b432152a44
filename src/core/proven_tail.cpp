#include "core/proven_tail.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

bool Begins(std::span<const unsigned char> bytes, const char* text) {
  const std::size_t n = std::strlen(text);
  return bytes.size() >= n && std::memcmp(bytes.data(), text, n) == 0;
}

std::uint32_t Le32At(std::span<const unsigned char> bytes, std::size_t at) {
  return Size32(bytes.subspan(at).first<4>(), ByteOrder::Little);
}

// The ten bytes of an ID3v2 header or footer ("ID3" or "3DI"): the tag's
// length, 0 where they are not one.
std::uint64_t Id3v2Frame(std::span<const unsigned char> head, const char* id) {
  if (head.size() < 10 || !Begins(head, id) || head[3] < 2 || head[3] > 4 || head[4] == 0xFF) return 0;
  std::uint64_t size = 0;
  for (std::size_t i = 6; i < 10; ++i) {
    if (head[i] >= 0x80) return 0;
    size = size << 7 | head[i];
  }
  const bool footer = head[3] == 4 && (head[5] & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

constexpr std::uint32_t kApeIsHeader = 1U << 29;
constexpr std::uint32_t kApeHasHeader = 1U << 31;

// The APEv2 header at the start of `head` (32 bytes): the tag's length, 0 where
// it is not one. Its footer is checked by the caller.
std::uint64_t ApeHeaderLength(std::span<const unsigned char> head) {
  if (head.size() < 32 || !Begins(head, "APETAGEX") || Le32At(head, 8) != 2000) return 0;
  const std::uint32_t flags = Le32At(head, 20);
  const std::uint32_t size = Le32At(head, 12);
  if ((flags & kApeIsHeader) == 0 || size < 32) return 0;
  return 32 + std::uint64_t{size};
}

// The tag that ends at `end` and begins at or after `lowest`, read back from
// its footer, pushed to `starts`.
template <std::size_t N>
std::array<unsigned char, N> Read(FileView& file, std::uint64_t offset) {
  std::array<unsigned char, N> bytes{};
  if (!file.CopyTo(offset, bytes)) bytes.fill(0);
  return bytes;
}

template <typename Push>
void TagsEndingAt(FileView& file, std::uint64_t end, std::uint64_t lowest, Push push) {
  if (end - lowest >= kId3v1Length && Id3v1At(Read<3>(file, end - kId3v1Length))) push(end - kId3v1Length);
  if (end - lowest >= 32) {
    if (const std::optional<ApeFooter> ape = ApeFooterOf(Read<32>(file, end - 32)); ape && ape->length <= end - lowest) {
      const std::uint64_t start = end - ape->length;
      if (!ape->withHeader || Begins(Read<8>(file, start), "APETAGEX")) push(start);
    }
  }
  if (end - lowest >= 20) {
    const std::uint64_t length = Id3v2Frame(Read<10>(file, end - 10), "3DI");
    if (length != 0 && length <= end - lowest && Id3v2Length(Read<10>(file, end - length)) == length) {
      push(end - length);
    }
  }
}

// The length of the tag that begins at `pos` and states its length there,
// where it is whole; 0 otherwise.
std::uint64_t TagStartingAt(FileView& file, std::uint64_t pos) {
  const std::uint64_t left = file.length() - pos;
  std::array<unsigned char, 32> head{};
  const auto got = std::span(head).first(static_cast<std::size_t>(std::min<std::uint64_t>(left, 32)));
  if (!file.CopyTo(pos, got)) return 0;
  if (const std::uint64_t length = Id3v2Length(got); length != 0 && length <= left) {
    const bool footer = length >= 20 && got[3] == 4 && (got[5] & 0x10) != 0;
    return !footer || Begins(Read<3>(file, pos + length - 10), "3DI") ? length : 0;
  }
  if (Id3v1At(got) && left >= kId3v1Length) return kId3v1Length;
  if (const std::uint64_t length = ApeHeaderLength(got); length != 0 && length <= left) {
    const std::optional<ApeFooter> ape = ApeFooterOf(Read<32>(file, pos + length - 32));
    return ape && ape->withHeader && ape->length == length ? length : 0;
  }
  return 0;
}

}  // namespace

std::uint64_t Id3v2Length(std::span<const unsigned char> head) { return Id3v2Frame(head, "ID3"); }

bool Id3v1At(std::span<const unsigned char> head) { return Begins(head, "TAG"); }

std::optional<ApeFooter> ApeFooterOf(std::span<const unsigned char> bytes) {
  if (bytes.size() < 32 || !Begins(bytes, "APETAGEX")) return std::nullopt;
  const std::uint32_t version = Le32At(bytes, 8);
  const std::uint32_t size = Le32At(bytes, 12);
  const std::uint32_t flags = Le32At(bytes, 20);
  if ((version != 1000 && version != 2000) || size < 32 || (flags & kApeIsHeader) != 0) return std::nullopt;
  const bool withHeader = version == 2000 && (flags & kApeHasHeader) != 0;
  return ApeFooter{size + (withHeader ? 32U : 0U), withHeader};
}

// The tags read back from the end give the offsets where a run of them to the
// end begins; the tags that state their length at their start are followed
// from `pos` until one of those offsets is met.
bool TagsToEnd(FileView& file, std::uint64_t pos) {
  const std::uint64_t end = file.length();
  if (pos >= end) return false;
  // One read of the last bytes, which the search for a proven tail reads too,
  // holds the footers and headers of all but long tags.
  const std::uint64_t last = std::min(end, kTailSearched);
  const std::span<const unsigned char> lastBytes = file.Peek(end - last, static_cast<std::size_t>(last));
  if (lastBytes.empty()) return false;
  // APE tags with no header state their length in their footer alone: where
  // such a tag begins at or after `pos`, it is found by its footer, which these
  // bytes hold, before any other read may reuse their buffer.
  constexpr std::size_t kMostFooterOnly = 32;
  std::array<std::pair<std::uint64_t, std::uint64_t>, kMostFooterOnly> footerOnly{};  // start, length
  std::size_t footers = 0;
  for (std::size_t i = 0; i + 32 <= lastBytes.size() && footers < kMostFooterOnly; ++i) {
    if (lastBytes[i] != 'A') continue;
    const std::optional<ApeFooter> ape = ApeFooterOf(lastBytes.subspan(i, 32));
    const std::uint64_t tagEnd = end - last + i + 32;
    if (ape && !ape->withHeader && tagEnd >= pos && ape->length <= tagEnd - pos) {
      footerOnly[footers++] = {tagEnd - ape->length, ape->length};
    }
  }
  const auto footerOnlyAt = [&](std::uint64_t at) -> std::uint64_t {
    for (std::size_t i = 0; i < footers; ++i) {
      if (footerOnly[i].first == at) return footerOnly[i].second;
    }
    return 0;
  };
  constexpr std::size_t kMostStarts = 32;
  std::array<std::uint64_t, kMostStarts> starts{end};
  std::size_t count = 1;
  for (std::size_t i = 0; i < count; ++i) {
    TagsEndingAt(file, starts[i], pos, [&](std::uint64_t start) {
      if (count < kMostStarts && std::find(starts.begin(), starts.begin() + count, start) == starts.begin() + count) {
        starts[count++] = start;
      }
    });
  }
  const auto isStart = [&](std::uint64_t at) { return std::find(starts.begin(), starts.begin() + count, at) != starts.begin() + count; };
  constexpr int kMostTags = 4096;
  std::uint64_t at = pos;
  for (int i = 0; i < kMostTags && !file.failed(); ++i) {
    if (isStart(at)) return true;
    std::uint64_t length = TagStartingAt(file, at);
    if (length == 0) length = footerOnlyAt(at);
    if (length == 0) return false;
    at += length;
  }
  return false;
}

namespace {

// Which bytes may begin a proven tail: the first letters of the IDs of chunks
// written after the audio, and of "ID3" and "TAG". Nearly every byte of audio
// is none of them, and is ruled out with one look.
const std::array<bool, 256>& FirstLetters() {
  static const std::array<bool, 256> letters = [] {
    std::array<bool, 256> l{};
    for (unsigned c = 0; c < 256; ++c) {
      const std::array<unsigned char, 1> id = {static_cast<unsigned char>(c)};
      l[c] = BeginsWrittenAfterAudio(id) || c == 'I' || c == 'T';
    }
    return l;
  }();
  return letters;
}

// The search over the bytes of the tail, held in memory.
class TailSearch {
 public:
  // `bytes`: at most kTailSearched of them.
  TailSearch(std::span<const unsigned char> bytes, std::optional<std::size_t> statedEnd, ByteOrder order)
      : bytes_(bytes), e_(statedEnd), order_(order) {
    // Only the offsets searched: a short file touches a page of it at most.
    std::fill_n(flags_.begin(), bytes.size() + 1, 0);
    FindApeFooters();
  }
  std::optional<ProvenTail> Earliest();

 private:
  // What holds from an offset to the end: tags alone; whole chunks, then tags;
  // zero or more whole chunks ending exactly at the stated end.
  static constexpr unsigned char kTags = 1, kChunksThenTags = 2, kChunksToStatedEnd = 4;
  struct Ape {
    std::size_t start;
    std::size_t end;
    bool withHeader;
  };
  void FindApeFooters();
  // The offsets after the whole known chunk at `at`, by either pad rule: 0 where none stands.
  std::array<std::size_t, 2> AfterChunk(std::size_t at) const;
  bool Holds(std::size_t at, unsigned char what) const { return (flags_[at] & what) != 0; }
  // Whether a proven tail begins at `at`; sets what holds from there on.
  bool Settle(std::size_t at);
  std::size_t ChunksEnd(std::size_t begin) const;

  std::span<const unsigned char> bytes_;
  std::optional<std::size_t> e_;
  ByteOrder order_;
  std::array<unsigned char, kTailSearched + 1> flags_;  // by offset in bytes_, set for the first bytes_.size() + 1
  std::vector<Ape> apes_;  // by start, last first
  std::size_t nextApe_ = 0;
};

void TailSearch::FindApeFooters() {
  const std::size_t n = bytes_.size();
  for (std::size_t at = 0; at + 32 <= n; ++at) {
    const void* found = ::memmem(bytes_.data() + at, n - at, "APETAGEX", 8);
    if (found == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes_.data());
    if (at + 32 > n) break;
    const std::optional<ApeFooter> ape = ApeFooterOf(bytes_.subspan(at, 32));
    if (!ape || ape->length > at + 32) continue;
    const std::size_t start = at + 32 - static_cast<std::size_t>(ape->length);
    if (ape->withHeader && !Begins(bytes_.subspan(start), "APETAGEX")) continue;
    apes_.push_back({start, at + 32, ape->withHeader});
  }
  std::sort(apes_.begin(), apes_.end(), [](const Ape& a, const Ape& b) { return a.start > b.start; });
}

std::array<std::size_t, 2> TailSearch::AfterChunk(std::size_t at) const {
  const std::size_t n = bytes_.size();
  if (n - at < 8 || !WrittenAfterAudio(bytes_.subspan(at, 4))) return {0, 0};
  const std::uint32_t size = Size32(bytes_.subspan(at + 4).first<4>(), order_);
  if (size > n - at - 8) return {0, 0};
  const std::size_t next = at + 8 + size;
  return {next, size % 2 == 1 && next < n ? next + 1 : 0};
}

bool TailSearch::Settle(std::size_t at) {
  const std::size_t n = bytes_.size();
  unsigned char& f = flags_[at];
  if (at == n) {
    f = kTags | kChunksThenTags | (e_ == n ? kChunksToStatedEnd : 0);
    return false;
  }
  bool begins = false;
  // Tags that state their length at their start.
  std::uint64_t length = bytes_[at] == 'I' ? Id3v2Length(bytes_.subspan(at)) : 0;
  if (length != 0 && length <= n - at && length >= 20 && bytes_[at + 3] == 4 && (bytes_[at + 5] & 0x10) != 0) {
    if (!Begins(bytes_.subspan(at + static_cast<std::size_t>(length) - 10), "3DI")) length = 0;
  }
  if (length == 0 && bytes_[at] == 'T' && Id3v1At(bytes_.subspan(at)) && n - at >= kId3v1Length) {
    length = kId3v1Length;
  }
  if (length != 0 && length <= n - at && Holds(at + static_cast<std::size_t>(length), kTags)) {
    f |= kTags;
    begins = true;
  }
  // APE tags, by their footers; one without a header only after something.
  for (; nextApe_ < apes_.size() && apes_[nextApe_].start >= at; ++nextApe_) {
    const Ape& ape = apes_[nextApe_];
    if (ape.start != at || !Holds(ape.end, kTags)) continue;
    f |= kTags;
    begins = begins || ape.withHeader;
  }
  if (Holds(at, kTags)) f |= kChunksThenTags;
  if (e_ == at) f |= kChunksToStatedEnd;
  for (const std::size_t next : AfterChunk(at)) {
    if (next == 0) continue;
    const unsigned char after = flags_[next] & (kChunksThenTags | kChunksToStatedEnd);
    f |= after;
    begins = begins || after != 0;
  }
  return begins;
}

std::size_t TailSearch::ChunksEnd(std::size_t begin) const {
  std::size_t at = begin;
  for (bool moved = true; moved;) {
    moved = false;
    for (const std::size_t next : AfterChunk(at)) {
      if (next != 0 && (flags_[next] & (kChunksThenTags | kChunksToStatedEnd)) != 0) {
        at = next;
        moved = true;
        break;
      }
    }
  }
  return at;
}

std::optional<ProvenTail> TailSearch::Earliest() {
  std::optional<std::size_t> earliest;
  const std::size_t n = bytes_.size();
  Settle(n);
  if (e_ && *e_ < n) flags_[*e_] = kChunksToStatedEnd;
  const std::array<bool, 256>& letters = FirstLetters();
  // Where nothing can begin, nothing holds but at the stated end: a chunk's
  // header and a tag's first bytes are 8 bytes or more, begin with one of the
  // letters, and go on with printable ones ("ID3", "TAG", the IDs); an APE tag
  // begins where its footer says.
  const auto printable = [](unsigned char c) { return c >= 0x20 && c <= 0x7E; };
  const unsigned char* b = bytes_.data();
  const bool apes = !apes_.empty();
  for (std::size_t at = n < 8 ? 0 : n - 7; at-- > 0;) {
    if (!letters[b[at]] && !apes) continue;
    const bool can = letters[b[at]] && printable(b[at + 1]) && printable(b[at + 2]) && printable(b[at + 3]);
    if (!can && (nextApe_ == apes_.size() || apes_[nextApe_].start != at)) continue;
    if (Settle(at)) earliest = at;
  }
  if (!earliest) return std::nullopt;
  return ProvenTail{*earliest, ChunksEnd(*earliest)};
}

}  // namespace

std::optional<ProvenTail> EarliestProvenTail(FileView& file, std::uint64_t from, std::optional<std::uint64_t> statedEnd,
                                             ByteOrder order) {
  const std::uint64_t end = file.length();
  const std::uint64_t lo = std::max(from, end > kTailSearched ? end - kTailSearched : 0);
  if (lo >= end) return std::nullopt;
  const auto n = static_cast<std::size_t>(end - lo);
  // In place where the source serves them in one request, as the file shell's
  // tail buffer does; otherwise copied.
  std::span<const unsigned char> bytes = file.Peek(lo, n);
  std::vector<unsigned char> copy;
  if (bytes.size() < n) {
    copy.resize(n);
    if (!file.CopyTo(lo, copy)) return std::nullopt;  // a failed read: the caller sees file.failed()
    bytes = copy;
  }
  std::optional<std::size_t> e;
  if (statedEnd && *statedEnd >= lo && *statedEnd <= end) e = static_cast<std::size_t>(*statedEnd - lo);
  const std::optional<ProvenTail> found = TailSearch(bytes, e, order).Earliest();
  if (!found) return std::nullopt;
  return ProvenTail{lo + found->begin, lo + found->chunksEnd};
}
