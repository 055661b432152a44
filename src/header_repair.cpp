#include "header_repair.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include "file_access.h"
#include "report.h"
#include "riff_layout.h"
#include "stop_signals.h"

std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes) {
  const std::uint32_t value = std::uint32_t{fourbytes[0]} | std::uint32_t{fourbytes[1]} << 8 |
                              std::uint32_t{fourbytes[2]} << 16 | std::uint32_t{fourbytes[3]} << 24;
  return static_cast<std::int32_t>(value);  // modulo 2^32, well defined since C++20
}

void Decon4(std::int32_t n, std::span<unsigned char, 4> out) {
  const auto value = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

void Decision::Add(std::uint64_t offset, std::span<const unsigned char> bytes) {
  FieldWrite& w = writes.at(writeCount++);
  w.offset = offset;
  w.length = std::min(bytes.size(), w.bytes.size());
  std::copy_n(bytes.begin(), w.length, w.bytes.begin());
}

namespace {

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

// Where the data tag stands. In a WAVE file with a known form, the chunks are
// walked from 12, so that "data" text inside another chunk is never taken; only
// where that walk breaks are the even offsets after the break searched.
std::optional<std::uint64_t> FindTag(FileView& file, const Form& form) {
  if (!form.chunked) return SearchTag(file, kFirstProbe);
  ChunkWalk walk(file, form.order, {.dataSizeExempt = true, .formIdsBreak = false, .limit = kLastProbe});
  for (Step step = walk.Start(12);; step = walk.After(step.pos, step.chunk.size)) {
    switch (step.kind) {
      case Step::AtChunk:
        if (step.chunk.Is("data")) return step.pos;
        break;
      case Step::Broken:
        return SearchTag(file, step.pos);
      case Step::End:     // the file has no data chunk
      case Step::Beyond:  // it lies past the bound
        return std::nullopt;
    }
  }
}

// Whether the chunks that follow a data chunk of `stored` bytes at h reach the
// end of the file, or leave only a few zero bytes before it: then the stored
// size is right and the rest is not audio. The caller knows stored < payload.
bool TrailingChunksReachEnd(FileView& file, ByteOrder order, std::uint64_t h, std::uint64_t stored) {
  ChunkWalk walk(file, order, {.dataSizeExempt = false, .formIdsBreak = true, .limit = UINT64_MAX});
  Step step = walk.After(h, stored);
  for (int chunks = 0; step.kind == Step::AtChunk; step = walk.After(step.pos, step.chunk.size)) {
    // So many chunks are not a stray run of audio; give up rather than read on.
    if (++chunks == kMaxTrailingChunks) return true;
  }
  if (step.kind == Step::End) return true;
  const std::uint64_t left = file.length() - step.pos;
  if (left > 7) return false;
  const auto rest = file.Bytes(step.pos, static_cast<std::size_t>(left));
  return rest.size() == left && std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c == 0; });
}

// The second decision reads the whole window through PatchedBytes.
static_assert(PatchedBytes::kPatchedMost >= kWindow);

// The decision on the bytes as they stand.
Decision DecideOnce(ByteSource& source, std::uint64_t length) {
  FileView file(source, length);
  Decision d;
  const Form form = FormOf(file.Bytes(0, 12));
  const std::optional<std::uint64_t> tag = FindTag(file, form);
  if (file.failed()) {
    d.verdict = Verdict::Unreadable;
    return d;
  }
  if (!tag) return d;  // NoTag
  const std::uint64_t h = d.h = *tag;
  if (length - h < 8) {
    d.verdict = Verdict::Incomplete;
    return d;
  }
  const auto field = file.Bytes(h + 4, 4);
  if (field.size() < 4) {
    d.verdict = Verdict::Unreadable;
    return d;
  }
  const std::uint32_t size32 = Size32(field.first<4>(), form.order);
  d.payload = length - (h + 8);

  // RF64 and BW64 keep 0xFFFFFFFF in the 32-bit field on purpose: the size that
  // counts is ds64's, and only that one is ever written.
  const bool wide = form.wide && size32 == 0xFFFFFFFFu;
  if (wide) {
    ChunkWalk walk(file, form.order, {});
    Chunk ds64;
    const bool usable = walk.StandsAt(kDs64At, ds64) && ds64.Is("ds64") && ds64.size >= kDs64MinSize;
    const auto bytes = usable ? file.Bytes(kDs64DataSizeAt, 8) : std::span<const unsigned char>{};
    if (bytes.size() < 8) {
      d.verdict = file.failed() ? Verdict::Unreadable : Verdict::Incomplete;
      return d;
    }
    d.oldDsize = Size64(bytes.first<8>());
  } else {
    d.oldDsize = size32;
  }

  if (d.oldDsize == d.payload ||
      (d.oldDsize < d.payload && TrailingChunksReachEnd(file, form.order, h, d.oldDsize))) {
    d.verdict = file.failed() ? Verdict::Unreadable : Verdict::Correct;
    return d;
  }
  if (file.failed()) {
    d.verdict = Verdict::Unreadable;
    return d;
  }
  if (wide) {
    std::array<unsigned char, 8> size64{};
    PutSize64(d.payload, size64);
    d.Add(kDs64DataSizeAt, size64);
  } else {
    // In RF64 and BW64, 0xFFFFFFFF is the marker: it cannot be a size.
    const std::uint64_t most = std::numeric_limits<std::uint32_t>::max() - (form.wide ? 1 : 0);
    if (d.payload > most) {
      d.verdict = Verdict::TooLarge;
      return d;
    }
    std::array<unsigned char, 4> sizeSub2{};
    Decon4(static_cast<std::int32_t>(d.payload), sizeSub2);
    if (form.order == ByteOrder::Big) std::reverse(sizeSub2.begin(), sizeSub2.end());
    d.Add(h + 4, sizeSub2);
  }
  d.verdict = Verdict::Fix;
  return d;
}

}  // namespace

Decision DecideHeader(ByteSource& source, std::uint64_t length) {
  Decision d = DecideOnce(source, length);
  if (d.verdict != Verdict::Fix) return d;
  // Only a size that the file then reads back as correct, with the same tag, is
  // written. Where the new size would change how the chunks read (a walk that
  // broke just before the tag, on a header overlapping the size field), nothing
  // is: the header cannot be fixed.
  std::array<Patch, kMostWrites> patches;
  for (std::size_t i = 0; i < d.writeCount; ++i) patches[i] = {d.writes[i].offset, d.writes[i].Bytes()};
  PatchedBytes after(source, std::span(patches).first(d.writeCount));
  const Decision again = DecideOnce(after, length);
  if (again.verdict == Verdict::Unreadable) {
    d.verdict = Verdict::Unreadable;
  } else if (again.verdict != Verdict::Correct || again.h != d.h) {
    d.verdict = Verdict::Incomplete;
  }
  // The shell makes whatever writes a decision lists: one that cannot be fixed lists none.
  if (d.verdict != Verdict::Fix) d.writeCount = 0;
  return d;
}

Decision DecideHeader(std::span<const unsigned char> bytes, std::uint64_t length) {
  MemoryBytes source(bytes, length);
  return DecideHeader(source, length);
}

namespace {

// The report line of every outcome that writes nothing.
const char* ReportLine(Verdict verdict) {
  switch (verdict) {
    case Verdict::Incomplete:
      return "The header in %s is incomplete and cannot be fixed.\n";
    case Verdict::TooLarge:
      return "The data in %s is too large for a wavefile header.\n";
    case Verdict::Correct:
      return "The header in %s appears to be correct.\n";
    default:  // no tag, or the file could not be read: nothing is written
      return "Cannot find data block in wave file!\n";
  }
}

}  // namespace

void FIX_SIZE(const char* path) { FIX_SIZE(WaveTarget{path}); }

void FIX_SIZE(const WaveTarget& target) {
  // A look first, which opens nothing: only a regular file is opened, so a FIFO's
  // reader or writer is never released and no device is touched.
  WaveFile file;
  const WaveTarget* looked = &target;
  bool found = file.Look(target);
  if (!found && file.error() == ENOENT && target.ifMissing) {
    looked = target.ifMissing;
    found = file.Look(*looked);
  }
  const char* const path = looked->path;
  if (!found || !file.OpenForReading()) {
    file.Close();
    Report("File called %s cannot be found.\n", path);
    return;
  }

  // The buffers are kept between calls (the program has one thread): the first
  // read fills the start of the window, the rest of it is read only when the
  // answer is not in the first read, and the tail holds the headers of chunks
  // that follow the audio.
  static std::array<unsigned char, kWindow> window;
  static std::array<unsigned char, kTailRead> tail;
  const std::uint64_t length = file.length();
  const int raw = file.reader();
  CachedBytes bytes([raw](unsigned char* buf, std::size_t count, std::uint64_t offset) {
    return ReadAt(raw, buf, count, offset);
  }, length, window, kFirstRead, tail);
  const Decision d = DecideHeader(bytes, length);

  if (d.writeCount == 0) {
    file.Close();
    Report(ReportLine(d.verdict), path);
    return;
  }
  // Only now is the file opened for writing: a correct file never is. Success
  // means every write went out whole, in order, and close reported no delayed
  // error. Where any write would pass the file size limit, none is made; the
  // writes stop at the first that fails. A file that was found and read but
  // cannot be opened for writing (no permission, a read-only mount, an immutable
  // file) is one that could not be written.
  const auto writes = d.Writes();
  bool success = looked->mayWrite && std::all_of(writes.begin(), writes.end(), [](const FieldWrite& w) {
    return BelowSizeLimit(w.offset, w.length);
  }) && file.OpenForWriting();
  // A stop signal that came by now ends the run before the file is changed.
  if (success) StopIfAsked();
  for (const FieldWrite& w : writes) {
    if (!success) break;
    success = WriteAt(file.writer(), w.Bytes(), w.offset);
  }
  const bool closed = file.Close();
  Report(success && closed ? "Header was fixed successfully in %s.\n" : "Unable to write data to header in %s.\n",
         path);
}
