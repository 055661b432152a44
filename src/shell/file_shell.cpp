/*
 * Carries out a repair's steps on the disk by passing them to one WaveFile, which keeps the
 * descriptors between calls: the look comes first, and both opens reopen what it found.
 */
#include "shell/file_shell.h"

#include <cerrno>

#include "core/header_decision.h"
#include "shell/stop_signals.h"

// Not zeroed: only the bytes read are touched, so a page never read costs no memory.
FileShell::FileShell() : buffers_(std::make_unique_for_overwrite<Buffers>()) {}

bool DiskShell::Look(const WaveTarget& target) {
  if (file_.Look(target)) return true;
  // Restored from the saved copy, since closing the look descriptor may have changed errno; 0
  // marks a folder or FIFO.
  errno = file_.error();
  return false;
}

bool DiskShell::OpenForReading() { return file_.OpenForReading(); }

long long DiskShell::Read(unsigned char* buf, std::size_t count, std::uint64_t offset) {
  return ReadAt(file_.reader(), buf, count, offset);
}

bool DiskShell::BelowSizeLimit(std::uint64_t offset, std::size_t length) const {
  // Without the leading :: this would call itself forever.
  return ::BelowSizeLimit(offset, length);
}

bool DiskShell::OpenForWriting() { return file_.OpenForWriting(); }

void DiskShell::BeforeFirstWrite() { HoldStopSignals(); }

void DiskShell::AfterLine() { ReleaseHeldSignals(); }

bool DiskShell::Write(std::span<const unsigned char> bytes, std::uint64_t offset) {
  return WriteAt(file_.writer(), bytes, offset);
}

bool DiskShell::Close() { return file_.Close(); }

// Ask before Close(): afterwards the writer is -1, which gives false with ENOENT.
bool DiskShell::WriterPath(std::string& path) const { return PathOfDescriptor(file_.writer(), path); }
