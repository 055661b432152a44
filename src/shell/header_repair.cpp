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

}  // namespace

WritesMade WriteInOrder(FileShell& shell, std::string_view path, std::span<const FieldWrite> writes,
                        std::span<const WrittenField> fields) {
  WritesMade w;
  const bool below = std::all_of(writes.begin(), writes.end(), [&](const FieldWrite& f) {
    return shell.BelowSizeLimit(f.offset, f.length);
  });
  WriteHook* hook = shell.writeHook();
  bool success = below;
  if (!below) {
    w.error = EFBIG;
  } else if (success = shell.OpenForWriting(); !success) {
    w.error = errno;
    w.openFailed = true;
  } else {
    shell.BeforeFirstWrite();
    w.held = true;
    if (hook && !hook->BeforeWrites(shell, path, fields)) {
      w.error = errno;
      w.unlogged = true;
      success = false;
      hook = nullptr;  // nothing logged, so nothing to follow it
    }
  }
  for (const FieldWrite& f : writes) {
    if (!success) break;
    success = shell.Write(f.Bytes(), f.offset);
    if (success) ++w.made;
    if (!success) w.error = errno;
  }
  const bool closed = shell.Close();
  if (success && !closed) w.error = errno;
  w.done = success && closed;
  if (w.done) w.error = 0;
  if (hook && w.held) hook->AfterWrites(w.made, w.error);
  return w;
}

Outcome PlanRepair(FileShell& shell, const WaveTarget& target) {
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
  // lies in the window or in a header the walk read past it.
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
  out.result = Result::Withheld;  // open, until MakePlannedWrites
  return out;
}

void MakePlannedWrites(FileShell& shell, Outcome& out, const WaveTarget& target, Writing writing) {
  if (writing == Writing::Withheld) {
    shell.Close();
    return;
  }
  // Only now is the file opened for writing: a correct file never is.
  const WrittenFields fields = shell.writeHook() ? FieldsOf(out.decision, out.Before()) : WrittenFields{};
  const WritesMade w = WriteInOrder(shell, target.path, out.decision.Writes(), fields.Fields());
  out.result = w.done ? Result::Fixed : Result::Unwritten;
  out.error = w.error;
  out.made = w.made;
  out.held = w.held;
  out.unlogged = w.unlogged;
  out.writeOpenFailed = w.openFailed;
}

Outcome FIX_SIZE(FileShell& shell, const WaveTarget& target, Writing writing) {
  Outcome out = PlanRepair(shell, target);
  if (out.result == Result::Withheld) MakePlannedWrites(shell, out, target, writing);
  return out;
}
