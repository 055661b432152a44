// What a batch does with the names from a list before it looks at a file: the
// folders it takes them beneath under the root rules, and the second look at a
// name written on Windows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/file_access.h"

// The folders a batch under the root rules takes the list's names beneath. The person who
// runs the program typed the directory argument, so links in it are followed; the
// names come from a list that others may have had a hand in, so from the
// directory argument's last slash on, the path goes through no link and never
// out of its folder.
class Folders {
 public:
  explicit Folders(std::string_view dir) : prefixLen_(dir.rfind('/') + 1) {}  // npos + 1 is 0

  // Where the joined path `fullpath` is taken: a folder descriptor, or -1 when
  // the folder cannot be opened, and the rest of the path beneath it.
  WaveTarget Beneath(const std::string& fullpath);

 private:
  std::size_t prefixLen_;
  std::optional<Fd> prefix_;  // the directory argument up to its last slash, or the current folder
  std::optional<Fd> top_;     // the root folder
};

// The first look at a list entry made on Windows finds nothing: it ends in a
// carriage return, or it is the first entry and begins with a UTF-8 byte order
// mark (which editors also put before LF line ends). Returns the entry without
// them, or an empty view where it holds neither.
std::string_view WithoutWindowsMarks(std::string_view entry, bool first);
