#include "header_repair.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "file_access.h"
#include "report.h"
#include "report_texts.h"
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

namespace {

// The report line of every outcome that writes nothing.
const char* ReportLine(Verdict verdict) {
  switch (verdict) {
    case Verdict::Incomplete:
      return texts::kIncomplete;
    case Verdict::TooLarge:
      return texts::kTooLarge;
    case Verdict::Correct:
      return texts::kCorrect;
    default:  // no tag, or the file could not be read: nothing is written
      return texts::kNoData;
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
    Report(texts::kNotFound, path);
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
  // From the first write until the line is out, a stop signal waits, so that no
  // file is left changed without its line; up to there it ends the run at once.
  const bool held = success;
  if (held) HoldStopSignals();
  for (const FieldWrite& w : writes) {
    if (!success) break;
    success = WriteAt(file.writer(), w.Bytes(), w.offset);
  }
  const bool closed = file.Close();
  Report(success && closed ? texts::kFixed : texts::kUnwritten, path);
  if (held) ReleaseHeldSignals();
}
