// The lines of a file that the main thread is about to write, built before its
// first write: from that write until the file's line is out nothing is
// allocated, so that a run short of memory never leaves a file changed without
// its line. And the line of a file whose check ran out of memory, written with
// no allocation at all.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "wavlen/wavlen_text.h"

namespace wavlen {

// How lines are written: JSON or text, and the names shown for a terminal.
struct LineStyle {
  bool json = false;
  bool stdoutTerminal = false;
  bool stderrTerminal = false;
  bool filesOnly = false;  // -l: a file's line is its name alone
  bool nul = false;        // with -l: the name ends with a NUL byte
};

class WrittenLines {
 public:
  // Builds the lines of a file whose report, once its writes are made, is
  // `fixed`: its line; the start of its trouble line, for a write or close
  // that fails; and the start of the line that says its line was lost. Each
  // has room for any system message. The memory is kept for the next file.
  void Prepare(const LineStyle& style, const FileReport& fixed);
  // The line of the file once fixed.
  std::string_view Fixed() const { return fixed_; }
  // The trouble line of a write or close that failed with `error`: on
  // standard error in text, on standard output with --json.
  std::string_view Failed(int error);
  // On standard error, where the file's line could not be written (`error`):
  // it was fixed, or (`fixed` false) a write failed after the first.
  std::string_view Lost(int error, bool fixed);

 private:
  std::string fixed_;
  std::string failed_;
  std::size_t failedStem_ = 0;
  std::string lost_;
  std::size_t lostStem_ = 0;
  std::string writeError_;
  bool json_ = false;
};

// Writes the trouble line `wavlen: NAME: Cannot allocate memory` (or its JSON
// object on standard output) without allocating: the names shown for a
// terminal have a `?` for every byte that is not printable ASCII, and the JSON
// string writes every byte past ASCII as \udcXX. False where standard output
// could not take the JSON object.
bool SayOutOfMemory(const LineStyle& style, std::string_view path);

}  // namespace wavlen
