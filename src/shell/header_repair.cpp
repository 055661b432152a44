#include "shell/header_repair.h"

#include <algorithm>
#include <cerrno>

#include "core/byte_source.h"

namespace {

Result ResultOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::NoTag:
      return Result::NoData;
    case Verdict::Unreadable:
      return Result::Unreadable;
    case Verdict::Incomplete:
      return Result::Incomplete;
    case Verdict::TooLarge:
      return Result::TooLarge;
    case Verdict::Correct:
      return Result::Correct;
    case Verdict::Fix:
    case Verdict::Upgrade:
      return Result::Fixed;
  }
  return Result::NoData;
}

// Makes the planned writes: all of them below the size limit, or none; then
// in order, stopping at the first that fails. Success also needs a clean close.
void MakeWrites(FileShell& shell, Outcome& out) {
  const auto writes = out.decision.Writes();
  const bool below = std::all_of(writes.begin(), writes.end(), [&](const FieldWrite& w) {
    return shell.BelowSizeLimit(w.offset, w.length);
  });
  bool success = below;
  if (!below) {
    out.error = EFBIG;
  } else if (success = shell.OpenForWriting(); !success) {
    out.error = errno;
  } else {
    shell.BeforeFirstWrite();
    out.held = true;
  }
  for (const FieldWrite& w : writes) {
    if (!success) break;
    success = shell.Write(w.Bytes(), w.offset);
    if (!success) out.error = errno;
  }
  const bool closed = shell.Close();
  if (success && !closed) out.error = errno;
  out.result = success && closed ? Result::Fixed : Result::Unwritten;
  if (out.result == Result::Fixed) out.error = 0;
}

}  // namespace

Outcome FIX_SIZE(FileShell& shell, const WaveTarget& target, Writing writing) {
  Outcome out;
  // A look first, which opens nothing: only a regular file is opened, so a FIFO's
  // reader or writer is never released and no device is touched.
  if (!shell.Look(target) || !shell.OpenForReading()) {
    out.error = errno;
    shell.Close();
    return out;
  }
  // The first read fills the start of the window, the rest of it is read only
  // when the answer is not in the first read, and the tail holds the headers of
  // chunks that follow the audio.
  const std::uint64_t length = shell.Length();
  int readError = 0;
  CachedBytes bytes([&](unsigned char* buf, std::size_t count, std::uint64_t offset) {
    const long long n = shell.Read(buf, count, offset);
    if (n < 0) readError = errno;
    return n;
  }, length, shell.Window(), kFirstRead, shell.Tail());
  out.decision = DecideHeader(bytes, length, shell.Scratch());
  out.error = readError;
  out.result = ResultOf(out.decision.verdict);
  const auto first = bytes.Read(0, 12);
  const Form form = FormOf(first);
  out.order = form.order;
  out.wave = form.chunked;
  if (out.result == Result::NoData && !out.wave) out.kind = SniffKind(bytes, length);
  // What the writes replace, from the bytes already read: every field written
  // lies in the window, which holds the data chunk's header.
  for (std::size_t i = 0; i < out.decision.writeCount; ++i) {
    const FieldWrite& w = out.decision.writes[i];
    const auto old = bytes.Read(w.offset, w.length);
    out.before[i].offset = w.offset;
    out.before[i].length = old.size();
    std::copy(old.begin(), old.end(), out.before[i].bytes.begin());
  }
  if (out.decision.writeCount == 0) {
    shell.Close();
    return out;
  }
  if (writing == Writing::Withheld) {
    shell.Close();
    out.result = Result::Withheld;
    return out;
  }
  // Only now is the file opened for writing: a correct file never is.
  MakeWrites(shell, out);
  return out;
}
