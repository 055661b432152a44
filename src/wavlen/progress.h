// --progress: a status line on standard error, where that is a terminal, kept
// up to date as the files are said, and a summary line at the end of the run.
// Only the main thread uses it, between a file's line and the next file.
#pragma once

#include <cstdint>
#include <string>

#include "wavlen/wavlen_text.h"

namespace wavlen {

class Progress {
 public:
  // `stderrTerminal`: the status line is kept there; otherwise only the
  // summary is written. `sameTerminal`: standard output is that terminal too.
  Progress(bool stderrTerminal, bool sameTerminal);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Counts a file said.
  void Count(Verdict verdict);
  // Erases the status line, where one shows, before a line goes to standard
  // error, or to standard output where that is the same terminal.
  void BeforeStderr();
  void BeforeStdout();
  // Writes the status line again, where a quarter of a second has passed since
  // it was last written (or, in a test build with WAVLEN_PROGRESS_EVERY_FILE set
  // in the environment, after every file).
  void Show();
  // Replaces the status line with the summary line.
  void Finish();

  // The status line's text and the summary's, without line end, as of `nanos`
  // since the start: pure, for tests.
  std::string StatusText(std::int64_t nanos) const;
  std::string SummaryText(std::int64_t nanos) const;

 private:
  void Erase();

  bool terminal_;
  bool sameTerminal_;
  bool everyFile_ = false;
  bool showing_ = false;
  std::int64_t start_ = 0;
  std::int64_t lastShown_ = 0;
  std::uint64_t files_ = 0;
  std::uint64_t correct_ = 0;
  std::uint64_t needRepair_ = 0;
  std::uint64_t fixed_ = 0;
  std::uint64_t trouble_ = 0;
};

// Erases the status line of the run's Progress, where there is one: called
// before any other line goes to standard error.
void ProgressBeforeStderr();

}  // namespace wavlen
