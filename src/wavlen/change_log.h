// The change log of --log=FILE: a JSON line for each file about to be
// written, on the disk before its first write, and a line saying what came of
// the writes. The lines are built by pure functions, tested in-process; the
// log file itself is opened once a run and only ever appended to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/write_fields.h"
#include "shell/file_access.h"
#include "shell/write_hook.h"

namespace wavlen {

// What an entry says of a file about to be written.
struct LogEntry {
  std::string_view event;  // "repair" or "undo"
  std::int64_t time = 0;   // seconds since the epoch
  std::string_view agent;  // the --version line
  std::string_view path;   // the name as the run was given it
  std::string_view realpath;
  FileIdentity identity;
  std::span<const WrittenField> writes;  // in the order written
};

// "2026-12-18T02:00:00Z".
std::string UtcTime(std::int64_t seconds);
// Lowercase hex, two digits a byte.
std::string Hex(std::span<const unsigned char> bytes);

// The entry's line, with a line feed before it (left out where the log
// already ends with one) and one after.
std::string EntryLine(const LogEntry& entry);

// The outcome line is built in two steps, so that nothing is allocated once
// the writes have started: its start and the room for the rest before the
// first write, its end after the last.
void StartOutcomeLine(std::string& line, std::string_view realpath);
// `made` writes made; `error` the errno of the call that failed, 0 for none.
void FinishOutcomeLine(std::string& line, std::size_t made, int error);

// The log file.
class ChangeLog {
 public:
  // Opens `name` as the log, once a run: created where it is not there (mode
  // 0600, and its folder synced), and in either case a regular file with one
  // link owned by the effective user. Returns "" or what is wrong.
  std::string Open(const char* name);
  // Appends `line` (which starts with a line feed, see EntryLine) in one
  // write (a second only where the first is cut short, to learn why), on a
  // fresh line, then with `sync` fdatasync. False, with errno.
  bool Append(std::string_view line, bool sync);
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  bool endsInNewline_ = true;
};

// The write hook of a run with --log: the entry before the first write, the
// outcome line after the last.
class LogHook final : public WriteHook {
 public:
  LogHook(ChangeLog& log, std::string_view agent) : log_(log), agent_(agent) {}
  // The event the files written from now on are logged as: "repair" (the
  // default) or "undo".
  void SetEvent(std::string_view event) { event_ = event; }
  bool BeforeWrites(FileShell& shell, std::string_view path, std::span<const WrittenField> fields) override;
  void AfterWrites(std::size_t made, int error) override;
  // Whether an outcome line could not be appended since the last call (errno
  // in lastError()); the call clears it.
  bool TakeOutcomeFailure();
  int lastError() const { return lastError_; }

 private:
  ChangeLog& log_;
  std::string_view agent_;
  std::string_view event_ = "repair";
  std::string outcome_;
  bool outcomeFailed_ = false;
  int lastError_ = 0;
};

}  // namespace wavlen
