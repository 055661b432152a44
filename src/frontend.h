// Command-line front end: the choice of mode, the usage text, the list file and
// the batch run.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The most list entries a batch run takes; later entries are ignored.
inline constexpr int MAXFILES = 512;
// The most bytes kept of one list entry. No path this long can be opened, so an
// entry of NAMELEN bytes or more is reported as not found without being opened,
// and whatever an endless entry holds beyond this is skipped, not stored.
inline constexpr std::size_t NAMELEN = PATH_MAX;

// Adds the entries of the next piece of list text to `table`. An entry is a
// maximal run of bytes other than line feed; a zero byte ends the text. Of an
// entry, the first `maxBytes` bytes are kept and the rest up to its end is
// skipped. `partial` carries an entry that the piece's end cut off into the next
// call. Returns true once the list is complete: a zero byte was met or
// `maxEntries` are stored, so nothing further need be read.
bool TakeListText(std::vector<std::string>& table, std::string& partial, std::string_view text,
                  std::size_t maxEntries, std::size_t maxBytes);
// Ends the list text: an entry left in `partial` is the last one.
void EndListText(std::vector<std::string>& table, std::string& partial, std::size_t maxEntries);

// Reads up to maxEntries entries of the list file, each cut to NAMELEN bytes, into
// `table` and returns how many.
// The list is read as a stream, so it may be a pipe. A list that cannot be opened
// or read ends the process with status 1 after saying so.
int ReadList(std::vector<std::string>& table, const char* listPath, int maxEntries);

// The program: picks the mode by the number of arguments and returns the exit status.
int RunCommandLine(int argc, const char* const* argv);
