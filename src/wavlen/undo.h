// --undo=LOG [NAME]...: puts back the bytes that the repairs a change log
// records replaced, newest entry first, each entry's writes in the reverse of
// their order, and only where the file is still the one logged and holds at
// each field the bytes the repair wrote or those it replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/file_shell.h"
#include "wavlen/change_log.h"
#include "wavlen/log_reader.h"

namespace wavlen {

enum class UndoVerdict {
  Restored,      // the old bytes are back
  Already,       // the file holds the old bytes at every field
  WouldRestore,  // --check: old bytes would be put back
  Changed,       // a field holds neither the old bytes nor the new: left as it is
  NotSame,       // another file, or one of another size, stands at the path
  Error,         // trouble with the file, or with the log line (`line` > 0)
};

struct UndoReport {
  std::string path;  // the entry's name, or for trouble with the log, the log's
  UndoVerdict verdict = UndoVerdict::Error;
  std::string message;   // for Error
  std::uint64_t line = 0;  // for trouble with a log line: its number
  bool held = false;     // the stop signals are held until the line is out
};

inline bool IsTrouble(UndoVerdict v) {
  return v == UndoVerdict::Changed || v == UndoVerdict::NotSame || v == UndoVerdict::Error;
}

// The text line ("NAME: restored", or "wavlen: NAME: MESSAGE" for trouble);
// `name` is the path as shown.
std::string UndoTextLine(const UndoReport& report, std::string_view name);
std::string UndoJsonLine(const UndoReport& report);

struct UndoRules {
  const char* log = nullptr;       // the log undone
  std::span<char* const> names;    // only the entries with these paths, where any are given
  bool check = false;              // say what would be put back, write nothing
  bool rootRules = false;          // the log must be one that only this user could have written
  LogHook* hook = nullptr;         // --log: the writes of an undo are logged as a repair's are
  int writtenLog = -1;             // --log's descriptor, which cannot be the log undone
};

// Says each report through `say`, which returns false where the line could not
// be written (the run then ends). Returns false where `say` did.
bool Undo(FileShell& shell, const UndoRules& rules, const std::function<bool(const UndoReport&)>& say);

// What the field a log entry names must be, where the file holds `bytes` from
// offset 0: one of the fields a repair writes, at its own offset and length.
bool IsRepairField(const LoggedWrite& w, std::span<const unsigned char> bytes);

}  // namespace wavlen
