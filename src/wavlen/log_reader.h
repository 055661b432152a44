// Reading a change log back: one line at a time, into the entry it holds. A
// pure function of the line's bytes, tested in-process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wavlen {

struct LoggedWrite {
  std::string field;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::vector<unsigned char> oldBytes;
  std::vector<unsigned char> newBytes;
};

struct LoggedEntry {
  std::string event;     // "repair", "undo" or "outcome"
  std::string path;      // the bytes of the name, \udcXX decoded back to the byte
  std::string realpath;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::vector<LoggedWrite> writes;
};

enum class LineFault {
  None,
  NotJson,        // not a JSON object
  NotAnEntry,     // a JSON object, but not one a log holds (a field missing or of the wrong kind)
  BytesDoNotFit,  // a write whose old or new bytes are not `length` bytes in hex
};

// Reads the line (without its line feed). An "outcome" line needs only its
// event; a "repair" or "undo" line every field that an undo reads.
LineFault ReadLogLine(std::string_view line, LoggedEntry& entry);

}  // namespace wavlen
