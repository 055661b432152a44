#include "core/header_decision.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "core/proven_tail.h"
#include "core/riff_layout.h"

void Decision::Add(std::uint64_t offset, std::span<const unsigned char> bytes) {
  FieldWrite& w = writes.at(writeCount++);
  w.offset = offset;
  w.length = std::min(bytes.size(), w.bytes.size());
  std::copy_n(bytes.begin(), w.length, w.bytes.begin());
}

namespace {

constexpr std::array<unsigned char, 4> kMarkerBytes = {0xFF, 0xFF, 0xFF, 0xFF};

// The lowest even offset from `from` to kLastProbe where four whole bytes equal
// "data": first within the first read, then within the whole window.
std::optional<std::uint64_t> SearchTag(FileView& file, std::uint64_t from) {
  std::uint64_t h = std::max(kFirstProbe, from + from % 2);
  for (const std::size_t reach : {kFirstRead, kWindow}) {
    const auto bytes = file.Bytes(0, reach);
    for (; h <= kLastProbe && h + 4 <= bytes.size(); h += 2) {
      const unsigned char* p = bytes.data() + h;
      if (p[0] == 'd' && p[1] == 'a' && p[2] == 't' && p[3] == 'a') return h;
    }
  }
  return std::nullopt;
}

// One walk over the chunks from 12 towards the data chunk.
struct WalkToData {
  std::optional<Chunk> data;
  std::optional<Chunk> fmt;  // the first "fmt " chunk stepped over on the way
  Step last{Step::End};      // where the walk stopped without meeting the data chunk
  bool steppedOverOdd = false;
};

// It goes on past the window, each header there costing a read, until it has
// read kMostHeadersPastWindow of them; then it stops as at a break.
WalkToData WalkFrom12(FileView& file, ByteOrder order, PadRule pad) {
  ChunkWalk walk(file, order, {.dataSizeExempt = true, .formIdsBreak = false, .limit = UINT64_MAX, .pad = pad});
  WalkToData w;
  int pastWindow = 0;
  for (Step step = walk.Start(12);; step = walk.After(step.pos, step.chunk.size)) {
    if (step.kind != Step::AtChunk) {
      w.last = step;
      break;
    }
    if (step.chunk.Is("data")) {
      w.data = step.chunk;
      break;
    }
    if (step.pos >= kLastProbe && ++pastWindow >= kMostHeadersPastWindow) {
      w.last = {Step::Broken, step.pos};
      break;
    }
    if (!w.fmt && step.chunk.Is("fmt ")) w.fmt = step.chunk;
  }
  w.steppedOverOdd = walk.SteppedOverOdd();
  return w;
}

// The data chunk, and how it was found.
struct DataChunk {
  std::uint64_t h = 0;
  bool walked = false;       // met by a walk over the chunks, not found by the search after a break
  std::optional<Chunk> fmt;  // the first "fmt " chunk that walk stepped over
};

// Where the data chunk stands. The chunks are walked from 12, so that "data"
// text inside another chunk is never taken. Where that walk went past a chunk of
// odd size and did not meet the data chunk, it is walked once more with the
// other pad rule; only where both fail are the even offsets after the first
// walk's break searched.
std::optional<DataChunk> FindData(FileView& file, ByteOrder order) {
  const WalkToData padded = WalkFrom12(file, order, PadRule::PaddedFirst);
  if (padded.data) return DataChunk{padded.data->pos, true, padded.fmt};
  if (padded.steppedOverOdd) {
    const WalkToData unpadded = WalkFrom12(file, order, PadRule::UnpaddedFirst);
    if (unpadded.data) return DataChunk{unpadded.data->pos, true, unpadded.fmt};
  }
  if (padded.last.kind != Step::Broken) return std::nullopt;  // no data chunk
  const std::optional<std::uint64_t> h = SearchTag(file, padded.last.pos);
  if (!h) return std::nullopt;
  return DataChunk{*h, false, std::nullopt};
}

// The sizes of a usable ds64 chunk: the first chunk, with room for the sizes.
std::optional<Ds64Sizes> ReadDs64(FileView& file) {
  ChunkWalk walk(file, ByteOrder::Little, {});
  Chunk chunk;
  if (!walk.StandsAt(kDs64At, chunk) || !chunk.Is("ds64") || chunk.size < kDs64MinSize) return std::nullopt;
  const auto bytes = file.Bytes(kDs64RiffSizeAt, kDs64SizesLength);
  if (bytes.size() < kDs64SizesLength) return std::nullopt;  // a failed read: the caller sees file.failed()
  return ReadDs64Sizes(bytes.first<kDs64SizesLength>());
}

// What the walk after the audio knows of the file.
struct AfterAudio {
  FileView& file;
  ByteOrder order;
  // Where the RIFF size says the file ends, where that is short of its length.
  std::optional<std::uint64_t> statedEnd;
  int chunks = 0;  // the chunks walked, over every walk
  // Where the walk that ended well stopped: past the last whole chunk it met,
  // with its pad byte where the walk went past one.
  std::uint64_t end = 0;
  // That walk met a chunk that belongs before the audio ("fmt ", "data",
  // "ds64"): a RIFF size that took it in would have readers take it too.
  bool metHeaderChunk = false;
  // Only a proven tail ends the walk well: whole chunks written after the
  // audio, then whole tags, to the end of the file, or such chunks to the end
  // the RIFF size states. A stored size that is not whole frames needs one.
  bool needProven = false;
};

bool AllZero(std::span<const unsigned char> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](unsigned char c) { return c == 0; });
}

// Whether the bytes from `pos`, the end the RIFF size states, to the end of the
// file were appended after a complete file rather than recorded: a recorder's
// preallocated zeros, or an ID3v1 tag. Audio is neither.
bool AppendedAfterStatedEnd(FileView& file, std::uint64_t pos) {
  const std::uint64_t end = file.length();
  if (end - pos >= kTailRead) return false;
  constexpr std::uint64_t kId3v1 = 128;
  if (end - pos == kId3v1) {
    const auto tag = file.Bytes(pos, 3);
    if (tag.size() == 3 && tag[0] == 'T' && tag[1] == 'A' && tag[2] == 'G') return true;
  }
  // In pieces of a chunk header's size, which every source serves whole; the
  // shell's cache holds them all after its one read at `pos`.
  for (std::uint64_t at = pos; at < end;) {
    const auto piece = file.Bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(end - at, 8)));
    if (piece.empty() || !AllZero(piece)) return false;
    at += piece.size();
  }
  return true;
}

// Whether the walk, broken at `pos`, stopped where a valid file ends anyway: at
// most seven zero bytes; a chunk that writers put after the audio, which the end
// of the file cuts short (a copy cut inside its metadata); or fewer bytes than a
// chunk header that begin as such a chunk's ID does (a copy cut inside the
// header). Where the walk went past a pad byte to `pos`, the cut header counts
// only after a pad byte of zero: audio would not be taken for one.
bool EndsWell(FileView& file, ByteOrder order, std::uint64_t pos, bool afterPad) {
  const std::uint64_t left = file.length() - pos;
  if (left <= 7) {
    // With the pad byte before them, where there is one: a single request.
    const std::size_t from = afterPad ? 1 : 0;
    const auto bytes = file.Bytes(pos - from, static_cast<std::size_t>(left) + from);
    if (bytes.size() != left + from) return false;
    const auto rest = bytes.subspan(from);
    if (AllZero(rest)) return true;
    return BeginsWrittenAfterAudio(rest) && (!afterPad || bytes[0] == 0);
  }
  const auto header = file.Bytes(pos, 8);
  if (header.size() < 8 || !WrittenAfterAudio(header)) return false;
  return Size32(header.subspan<4, 4>(), order) > left - 8;
}

// One walk over the chunks after a data chunk of `stored` bytes at h: whether
// it ends as a valid file ends. `steppedOverOdd` tells whether it went past a
// chunk of odd size, the data chunk's own included.
bool WalkAfterAudio(AfterAudio& after, std::uint64_t h, std::uint64_t stored, PadRule pad, bool& steppedOverOdd) {
  ChunkWalk walk(after.file, after.order, {.dataSizeExempt = false, .formIdsBreak = true, .limit = UINT64_MAX, .pad = pad});
  // The end of the chunk the walk stepped from, without its pad byte.
  std::uint64_t from = h + 8 + stored;
  Step step = walk.After(h, stored);
  bool ends = false;
  int known = 0;  // the chunks written after the audio that the walk met since any other
  for (;; from = step.pos + 8 + step.chunk.size, step = walk.After(step.pos, step.chunk.size)) {
    if (after.statedEnd && step.pos == *after.statedEnd && step.kind != Step::End &&
        (known > 0 || (!after.needProven && AppendedAfterStatedEnd(after.file, step.pos)))) {
      ends = true;
      break;
    }
    if (step.kind != Step::AtChunk) {
      ends = (step.kind == Step::End && (known > 0 || !after.needProven)) ||
             (step.kind == Step::Broken && !after.needProven &&
              EndsWell(after.file, after.order, step.pos, step.pos == from + 1)) ||
             (step.kind == Step::Broken && TagsToEnd(after.file, step.pos));
      break;
    }
    known = WrittenAfterAudio(step.chunk.id) ? known + 1 : 0;
    if (step.chunk.Is("fmt ") || step.chunk.Is("data") || step.chunk.Is("ds64")) after.metHeaderChunk = true;
    // So many chunks are not a stray run of audio; give up rather than read on.
    if (++after.chunks >= kMaxTrailingChunks) {
      ends = !after.needProven;
      break;
    }
  }
  if (ends) after.end = std::min(step.pos, after.file.length());
  steppedOverOdd = walk.SteppedOverOdd();
  return ends;
}

// Whether the chunks that follow a data chunk of `stored` bytes at h show that
// the stored size is right and the rest is not audio. The caller knows stored <
// payload. A writer either pads odd chunks or does not: where the first walk
// went past an odd size and did not end well, the other pad rule is tried.
bool ChunksAfterAudioEndWell(AfterAudio& after, std::uint64_t h, std::uint64_t stored) {
  bool odd = false;
  if (WalkAfterAudio(after, h, stored, PadRule::PaddedFirst, odd)) return true;
  return odd && WalkAfterAudio(after, h, stored, PadRule::UnpaddedFirst, odd);
}

// A RIFF file whose audio needs a size of 4 GiB or more can become RF64 in
// place where the chunk at 12 holds room for a ds64 body: a JUNK chunk kept for
// it (as ffmpeg writes one), or a ds64 chunk that an upgrade cut short left.
bool RoomForDs64(FileView& file) {
  ChunkWalk walk(file, ByteOrder::Little, {});
  Chunk chunk;
  // Of the sizes such a chunk keeps as ds64, readers take 28 and any even size
  // from 32 on: an odd one (its pad byte after it) none of libsndfile, sox and
  // ffmpeg opens, and libsndfile refuses 30.
  if (!walk.StandsAt(kDs64At, chunk) || !(chunk.Is("JUNK") || chunk.Is("ds64"))) return false;
  return chunk.size == kDs64MinSize || (chunk.size >= 32 && chunk.size % 2 == 0);
}

// What the decision knows of a file, gathered in one pass over its header.
struct Facts {
  Form form;
  std::uint64_t length = 0;
  std::uint32_t riff32 = 0;  // the RIFF size at 4
  DataChunk data;
  std::uint32_t size32 = 0;  // the data chunk's 32-bit size field
  std::uint64_t payload = 0;  // every byte after the data chunk's header
  std::uint32_t frame = 0;    // the frame size, or 0 where it is not known
  std::uint64_t whole = 0;    // the payload in whole frames
  std::optional<Ds64Sizes> ds64;
  std::uint64_t stored = 0;    // the data size that counts: ds64's where there is one
  bool chunksAfter = false;    // chunks, not audio, follow a stored size short of the payload
  std::uint64_t chunksEnd = 0;  // with chunksAfter: where the walk over them stopped
  bool headerChunkAfter = false;  // with chunksAfter: they hold a "fmt ", "data" or "ds64" chunk
  bool roomForDs64 = false;    // a plain RIFF file's chunk at 12 could become ds64
  // Where the audio ends before a proven tail that the stored size leads to no
  // end of: the end of the tail's chunks, which a RIFF size written with the
  // data size states; 0 where it is not known.
  std::uint64_t tailChunksEnd = 0;
};

// In RIFF and RIFX 0xFFFFFFFF is a pipe's placeholder, which ffmpeg reads as
// "to the end of the file": it is a size only where it is the whole payload,
// never one short of it (by a partial frame, or followed by chunks).
bool Placeholder(const Facts& f) { return !f.form.wide && f.stored == kMarker; }

// Where the RIFF size says the file ends, where that is short of its length:
// ds64's in RF64 and BW64, the field at 4 in RIFF and RIFX.
std::optional<std::uint64_t> StatedEnd(const Facts& f) {
  if (f.ds64 && f.ds64->riffSize < std::numeric_limits<std::uint64_t>::max() - 8) {
    if (8 + f.ds64->riffSize < f.length) return 8 + f.ds64->riffSize;
  } else if (!f.form.wide && 8 + std::uint64_t{f.riff32} < f.length) {
    return 8 + std::uint64_t{f.riff32};
  }
  return std::nullopt;
}

// The frame size, where the walk met the data chunk: the "fmt " chunk it went
// past tells it, so that a size that is not whole frames is never written.
std::uint32_t FrameOf(FileView& file, const Facts& f) {
  if (!f.data.walked || !f.data.fmt) return 0;
  const Chunk& fmt = *f.data.fmt;
  const auto body = file.Bytes(fmt.pos + 8, std::min<std::size_t>(fmt.size, kFmtBodyKept));
  return FrameSize(body, fmt.size, f.form.order);
}

// Whether what follows a stored size short of the payload is chunks that end
// as a valid file ends, or a proven tail, not audio. A stored size that is not
// whole frames counts only before a proven tail (readers read its whole frames
// and what follows); the placeholder is never a size short of the payload.
bool ChunksAfterStoredSize(FileView& file, Facts& f) {
  const bool wholeFrames = f.frame < 2 || f.stored % f.frame == 0;
  if (f.stored >= f.payload || f.stored == f.whole || Placeholder(f)) return false;
  AfterAudio after{file, f.form.order, StatedEnd(f)};
  after.needProven = !wholeFrames;
  if (!ChunksAfterAudioEndWell(after, f.data.h, f.stored)) return false;
  f.chunksEnd = after.end;
  f.headerChunkAfter = after.metHeaderChunk;
  return true;
}

// Whether a rule accepts the stored size as it stands.
bool StoredSizeAccepted(const Facts& f) {
  return f.stored == f.payload || (f.stored == f.whole && !Placeholder(f)) || f.chunksAfter;
}

// Where no rule accepts the stored size, the audio ends where the earliest
// proven tail in the last kTailSearched bytes begins, if one does: the size
// to write is then the whole frames up to there (`f.whole`), and where that is
// the stored size, the stored size is right. A byte of zero before the tail,
// where frames are single bytes and the audio before it is odd, is its pad byte.
void AudioBeforeProvenTail(FileView& file, Facts& f) {
  const std::uint64_t start = f.data.h + 8;
  const std::optional<ProvenTail> tail = EarliestProvenTail(file, start, StatedEnd(f), f.form.order);
  if (!tail) return;
  std::uint64_t size = tail->begin - start;
  if (f.frame > 1) size -= size % f.frame;
  if (f.frame == 1 && size > 0 && size % 2 == 0) {
    const auto before = file.Bytes(tail->begin - 1, 1);
    if (before.size() == 1 && before[0] == 0) --size;
  }
  const std::uint64_t audioEnd = start + size;
  const std::uint64_t padded = audioEnd + (size % 2 == 1 && audioEnd < f.length ? 1 : 0);
  f.whole = size;
  f.tailChunksEnd = tail->chunksEnd > tail->begin ? tail->chunksEnd : padded;
  if (size == f.stored && !Placeholder(f)) {
    f.chunksAfter = true;
    f.chunksEnd = f.tailChunksEnd;
  }
}

// The facts of the file, or the verdict where they end the decision early.
// Nothing is decided from a read that failed.
std::optional<Verdict> Gather(FileView& file, Facts& f) {
  const auto first = file.Bytes(0, 12);
  f.form = FormOf(first);
  if (!f.form.chunked) return file.failed() ? Verdict::Unreadable : Verdict::NoTag;  // nothing more is read
  f.riff32 = Size32(first.subspan<4, 4>(), f.form.order);
  const std::optional<DataChunk> data = FindData(file, f.form.order);
  if (!data) return file.failed() ? Verdict::Unreadable : Verdict::NoTag;
  f.data = *data;
  if (f.length - f.data.h < 8) return Verdict::Incomplete;
  const auto field = file.Bytes(f.data.h + 4, 4);
  if (field.size() < 4) return Verdict::Unreadable;
  f.size32 = Size32(field.first<4>(), f.form.order);
  f.payload = f.length - (f.data.h + 8);
  f.frame = FrameOf(file, f);
  f.whole = f.frame ? f.payload - f.payload % f.frame : f.payload;
  // RF64 and BW64: with a usable ds64 chunk, its data size is the one that
  // counts, whatever the 32-bit field holds; without one, the 32-bit field is
  // read as in RIFF, except that it cannot hold the marker.
  if (f.form.wide) f.ds64 = ReadDs64(file);
  if (f.form.wide && !f.ds64 && !file.failed() && f.size32 == kMarker) return Verdict::Incomplete;
  f.stored = f.ds64 ? f.ds64->dataSize : f.size32;
  f.chunksAfter = ChunksAfterStoredSize(file, f);
  if (!StoredSizeAccepted(f) && !file.failed()) AudioBeforeProvenTail(file, f);
  f.roomForDs64 = f.form.riff && f.data.walked && RoomForDs64(file);
  if (file.failed()) return Verdict::Unreadable;
  return std::nullopt;
}

// Where a file whose data size is right should end by its RIFF size: at its
// length where the data chunk, with its pad byte, reaches it; otherwise past
// the last whole chunk after the audio, or past the audio and the pad byte the
// file holds where no chunk follows it (a partial frame does).
std::uint64_t RiffTarget(const Facts& f) {
  const std::uint64_t audioEnd = f.data.h + 8 + f.stored;
  const bool odd = f.stored % 2 == 1;
  if (audioEnd == f.length || (odd && audioEnd + 1 == f.length)) return f.length;
  if (f.chunksAfter && !f.headerChunkAfter) return f.chunksEnd;
  return audioEnd + (odd && audioEnd < f.length ? 1 : 0);
}

// Whether the end the RIFF size states (ds64's in RF64 and BW64) lies from the
// end of the audio to the end of the file. A tagger that appended a chunk
// without updating it, or bytes after the stated end, are left alone; a RIFF
// size that ends inside the audio or past the file is not. It is judged only
// beside a right data size in a walked file (after a search the chunks before
// the data chunk are not known), where it can be written: a usable ds64 in RF64
// and BW64, and a target that fits 32 bits in RIFF and RIFX. Beside a second
// "fmt " or "data" chunk after the audio, which readers would read in place of
// the first, only a RIFF size that ends inside the audio is written: to end
// the audio and its pad byte.
bool RiffSizeRight(const Facts& f) {
  if (!f.data.walked || (f.form.wide && !f.ds64)) return true;
  const std::uint64_t stated = f.ds64 ? f.ds64->riffSize : f.riff32;
  const std::uint64_t audioEnd = f.data.h + 8 + f.stored;
  if (f.headerChunkAfter && audioEnd - 8 <= stated) return true;
  if (!f.headerChunkAfter && stated <= f.length - 8 && audioEnd <= stated + 8) return true;
  return !f.ds64 && RiffTarget(f) - 8 > kMarker;
}

// How the stored sizes stand beside the file.
struct Judgement {
  bool right = false;        // the data size that counts states the audio
  bool riffRight = false;    // with a right data size: the RIFF size states an end that readers take
  bool markerRight = false;  // RF64 and BW64: the 32-bit field holds the marker or the same size
  bool fits = false;         // the whole frames can be stated in the 32-bit field
};

Judgement Judge(const Facts& f) {
  Judgement j;
  j.right = StoredSizeAccepted(f);
  j.riffRight = !j.right || RiffSizeRight(f);
  // A reader that looks only at the 32-bit field (sox does) finds the size
  // there unless it holds the marker.
  j.markerRight = f.size32 == kMarker || f.size32 == f.stored;
  // 32 bits hold the size, but for the marker: in RF64 and BW64 without a ds64
  // chunk it cannot be one, and in RIFF and RIFX only as the whole payload.
  j.fits = f.whole < kMarker || (f.whole == kMarker && !f.form.wide && f.whole == f.payload);
  return j;
}

// The sizes ds64 takes for the audio in whole frames: the RIFF size as
// libsndfile checks it, and the sample count where frames are known.
Ds64Sizes Ds64For(const Facts& f) {
  return {f.length - 8, f.whole, f.frame ? f.whole / f.frame : 0};
}

// The ds64 body from its RIFF size on: `length` bytes of the three sizes.
void AddDs64(Decision& d, const Ds64Sizes& sizes, std::size_t length) {
  std::array<unsigned char, kLongestWrite> body{};  // the table length after them stays 0
  PutDs64Sizes(sizes, std::span(body).first<kDs64SizesLength>());
  d.Add(kDs64RiffSizeAt, std::span(body).first(length));
}

// RF64 and BW64 with a ds64 chunk: the marker first, then the data size last,
// with ds64's RIFF size and the sample count where frames are known; beside a
// right data size, ds64's RIFF size alone where it is wrong.
void PlanDs64Repair(Decision& d, const Facts& f, const Judgement& j) {
  if (f.size32 != kMarker) d.Add(f.data.h + 4, kMarkerBytes);
  if (!j.right) {
    AddDs64(d, Ds64For(f), f.frame ? 24 : 16);
  } else if (!j.riffRight) {
    std::array<unsigned char, 8> riffSize{};
    PutSize64(RiffTarget(f) - 8, riffSize);
    d.Add(kDs64RiffSizeAt, riffSize);
  }
}

// RIFF and RIFX beside a right data size: the RIFF size alone.
void PlanRiffSize(Decision& d, const Facts& f) {
  std::array<unsigned char, 4> bytes{};
  PutSize32(static_cast<std::uint32_t>(RiffTarget(f) - 8), f.form.order, bytes);
  d.Add(kRiffSizeAt, bytes);
}

// A plain RIFF take of 4 GiB or more becomes RF64, in an order that leaves a
// readable file after every write and one that the next run finishes: the ds64
// body into the room kept for it, the marker into the data size, the chunk's
// ID, then the form.
void PlanUpgrade(Decision& d, const Facts& f) {
  AddDs64(d, Ds64For(f), kLongestWrite);
  d.Add(f.data.h + 4, kMarkerBytes);
  d.Add(kDs64At, std::array<unsigned char, 4>{'d', 's', '6', '4'});
  d.Add(0, std::array<unsigned char, 8>{'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF});
}

// RIFF and RIFX: the RIFF size first, where the walk met the data chunk (after
// a search the chunks before it are not known), and the data size last: the
// chunk then ends at `end`, with its pad byte where the file holds one.
void Plan32BitRepair(Decision& d, const Facts& f) {
  if (!f.form.wide && f.data.walked) {
    const std::uint64_t audioEnd = f.data.h + 8 + f.whole;
    const std::uint64_t end =
        f.tailChunksEnd ? f.tailChunksEnd : audioEnd + (f.whole % 2 == 1 && audioEnd < f.length ? 1 : 0);
    if (const std::uint32_t riffSize = RiffSizeEnding(end); riffSize != f.riff32) {
      std::array<unsigned char, 4> bytes{};
      PutSize32(riffSize, f.form.order, bytes);
      d.Add(kRiffSizeAt, bytes);
    }
  }
  std::array<unsigned char, 4> sizeSub2{};
  PutSize32(static_cast<std::uint32_t>(f.whole), f.form.order, sizeSub2);
  d.Add(f.data.h + 4, sizeSub2);
}

// The verdict on the judged sizes, and the writes it takes, in their order.
Verdict Plan(Decision& d, const Facts& f, const Judgement& j) {
  if (f.ds64) {
    if (j.right && j.markerRight && j.riffRight) return Verdict::Correct;
    PlanDs64Repair(d, f, j);
    return Verdict::Fix;
  }
  if (j.right && j.riffRight) return Verdict::Correct;
  if (j.right) {
    PlanRiffSize(d, f);
    return Verdict::Fix;
  }
  if (!j.fits) {
    if (!f.roomForDs64) return Verdict::TooLarge;
    PlanUpgrade(d, f);
    return Verdict::Upgrade;
  }
  Plan32BitRepair(d, f);
  return Verdict::Fix;
}

// The decision on the bytes as they stand.
Decision DecideOnce(ByteSource& source, std::uint64_t length) {
  FileView file(source, length);
  Facts f;
  f.length = length;
  Decision d;
  if (const std::optional<Verdict> early = Gather(file, f)) {
    d.verdict = *early;
  } else {
    d.verdict = Plan(d, f, Judge(f));
  }
  d.h = f.data.h;
  d.oldDsize = f.stored;
  d.payload = f.payload;
  d.frame = f.frame;
  return d;
}

}  // namespace

// The second decision reads the whole window through PatchedBytes.
static_assert(PatchedBytes::kPatchedMost >= kWindow);
// The last bytes searched for a proven tail come in one read of the shell's tail buffer.
static_assert(kTailSearched <= kTailRead);

Decision DecideHeader(ByteSource& source, std::uint64_t length, std::span<unsigned char> scratch) {
  Decision d = DecideOnce(source, length);
  if (d.writeCount == 0) return d;
  // Only writes after which the file reads back as correct, with the same tag,
  // are made. Where they would change how the chunks read (a walk that broke
  // just before the tag, on a header overlapping the size field), nothing is:
  // the header cannot be fixed.
  std::array<Patch, kMostWrites> patches;
  for (std::size_t i = 0; i < d.writeCount; ++i) patches[i] = {d.writes[i].offset, d.writes[i].Bytes()};
  PatchedBytes patched(source, std::span(patches).first(d.writeCount), scratch);
  const Decision again = DecideOnce(patched, length);
  if (again.verdict == Verdict::Unreadable) {
    d.verdict = Verdict::Unreadable;
  } else if (again.verdict != Verdict::Correct || again.h != d.h) {
    d.verdict = Verdict::Incomplete;
  }
  if (d.verdict != Verdict::Fix && d.verdict != Verdict::Upgrade) d.writeCount = 0;
  return d;
}

Decision DecideHeader(std::span<const unsigned char> bytes, std::uint64_t length) {
  MemoryBytes source(bytes, length);
  return DecideHeader(source, length);
}
