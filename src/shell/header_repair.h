// Header repair: find the data chunk near the start of a wave file and make the
// size stored for it agree with the bytes that really follow. FIX_SIZE is the
// thin I/O shell around the decision: it looks, reads, decides, and writes in
// order, and hands back what came of it for the front end to report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/file_kind.h"
#include "core/header_decision.h"
#include "core/riff_layout.h"  // Assem4 and Decon4
#include "core/write_fields.h"
#include "shell/file_shell.h"

// Whether a file that needs writes gets them.
enum class Writing {
  Allowed,
  Withheld,  // the writes are planned but not made, and the file is never opened for writing
};

// How one file ended.
enum class Result {
  NotFound,    // the look or the read open failed (error), or it is not a regular file (error 0)
  NoData,      // not a WAVE file, or no data chunk
  Unreadable,  // a read failed (error), or came back short (error 0): nothing was decided
  Incomplete,
  TooLarge,
  Correct,
  Fixed,       // every write was made, and the file closed cleanly
  Unwritten,   // the write open, a write or the close failed (error), or a write would pass the size limit (EFBIG)
  Withheld,    // writes were planned, and Writing::Withheld kept them from being made
};

struct Outcome {
  Result result = Result::NotFound;
  int error = 0;  // errno of the call that failed, where one did
  Decision decision;
  // What each planned write replaces (or would replace): the bytes there before.
  std::array<FieldWrite, kMostWrites> before{};
  ByteOrder order = ByteOrder::Little;  // the byte order of the file's sizes
  bool wave = false;  // the first twelve bytes name a WAVE file (RIFF, RIFX, RF64 or BW64, then WAVE)
  KindFound kind;     // for a file that is not WAVE: what its first bytes tell
  // The stop signals are held since just before the first write: the caller
  // calls the shell's AfterLine() once the file's line is out.
  bool held = false;
  // The writes were planned and allowed, but the file could not be opened for
  // writing (error says why): nothing was written.
  bool writeOpenFailed = false;
  std::size_t made = 0;    // the writes made
  bool unlogged = false;   // the shell's write hook refused (errno in error): no write was made
  std::span<const FieldWrite> Before() const { return std::span(before).first(decision.writeCount); }
};

// What came of writing a file's fields.
struct WritesMade {
  bool done = false;      // every write made, and the file closed cleanly
  int error = 0;          // errno of the call that failed
  std::size_t made = 0;   // the writes made
  bool held = false;      // the stop signals are held: the caller calls AfterLine() after the line
  bool unlogged = false;  // the write hook refused, so nothing was written
  bool openFailed = false;  // the open for writing failed (error says why)
};

// Writes `writes` in order to the file named `path` that the shell has open
// for reading (`fields` names the fields they cover, for the hook): all of them below the size limit, or none;
// then the open for writing, the stop signals held, the shell's write hook
// asked, and the writes in order, stopping at the first that fails. Success
// also needs a clean close. The hook hears what came of it.
WritesMade WriteInOrder(FileShell& shell, std::string_view path, std::span<const FieldWrite> writes,
                        std::span<const WrittenField> fields);

// Checks one wave file and, where its sizes are wrong and writing is allowed,
// rewrites them: every write checked against the size limit first, then made in
// order, stopping at the first that fails. A file is opened for writing only to
// be written. Prints nothing.
Outcome FIX_SIZE(FileShell& shell, const WaveTarget& target, Writing writing = Writing::Allowed);

// FIX_SIZE in two steps, for a caller that prepares for the writes once it
// knows them (its lines, say), with the same system calls. PlanRepair looks,
// reads and decides; where writes are planned, its result is Withheld and the
// file stays open for MakePlannedWrites, which makes them as FIX_SIZE would
// (or, with Writing::Withheld, closes the file and leaves the outcome as it is).
Outcome PlanRepair(FileShell& shell, const WaveTarget& target);
void MakePlannedWrites(FileShell& shell, Outcome& out, const WaveTarget& target, Writing writing = Writing::Allowed);
