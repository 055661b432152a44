// Command-line front end: the choice of mode, the usage text, the list file and
// the batch run.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "shell/file_access.h"

// The most list entries a batch run takes; where a list holds more, the rest is
// not checked, and a line on standard error says so.
inline constexpr int MAXFILES = 512;
// The most bytes kept of one list entry. No path this long can be opened, so an
// entry of NAMELEN bytes or more is reported as not found without being opened,
// and whatever an endless entry holds beyond this is skipped, not stored.
inline constexpr std::size_t NAMELEN = PATH_MAX;

// Adds the entries of the next piece of list text to `table`. An entry is a
// maximal run of bytes other than line feed, but for a line that holds only a
// carriage return, which is blank as on Windows; a zero byte ends the text. Of an
// entry, the first `maxBytes` bytes (2 or more) are kept and the rest up to its
// end is skipped. `partial` carries an entry that the piece's end cut off into
// the next call. Returns true once the list is complete: a zero byte was met or
// `maxEntries` are stored, so nothing further need be read. `left`, where given,
// then gets what was not taken (from the zero byte, or from past the last entry's
// line feed).
bool TakeListText(std::vector<std::string>& table, std::string& partial, std::string_view text,
                  std::size_t maxEntries, std::size_t maxBytes, std::string_view* left = nullptr);
// Ends the list text: an entry left in `partial` is the last one.
void EndListText(std::vector<std::string>& table, std::string& partial, std::size_t maxEntries);

// Whether `text`, the start of what follows the entries taken, holds a further
// entry: Yes or No once that is known, Unknown where it takes more text.
// `pendingCr` carries a carriage return that ended the text into the next call
// (a line of it alone is blank; followed by anything else, it starts an entry).
enum class Further { Yes, No, Unknown };
Further FurtherEntryIn(std::string_view text, bool& pendingCr);

// Whether the first bytes of a list (up to 12) begin as a WAVE file ("RIFF",
// "RIFX", "RF64" or "BW64", then "WAVE" at 8) or an AIFF file does ("FORM", then
// "AIFF" or "AIFC" at 8): then the two arguments were two audio files.
bool LooksLikeAudio(std::string_view first);

// Whether the first bytes of a list begin with a UTF-16 byte order mark, little-
// or big-endian: a list saved as UTF-16, whose names no path can match.
bool LooksLikeUtf16(std::string_view first);

// A list past the entries that a batch takes: still open, and the bytes read
// past the last entry taken.
struct ListRest {
  Fd fd;
  std::string text;
};

// What keeps a list from being taken; each ends the run with status 1, before
// the count line and before any file is opened.
enum class ListProblem {
  None,
  Unreadable,  // it cannot be opened or read to its end (missing, a directory)
  Audio,       // its first bytes begin as an audio file does: two audio files were given
  Utf16,       // it begins with a UTF-16 byte order mark (FF FE or FE FF)
};

// Reads up to maxEntries entries of the list file, each cut to NAMELEN bytes, into
// `table` and returns how many. The list is read as a stream, so it may be a
// pipe, and reading stops once the list is complete. A list that cannot be taken
// sets `problem` and gives 0, and nothing is said: the front end says it and
// ends the run. Where maxEntries are taken before the list ended, `rest` keeps
// what follows.
int ReadList(std::vector<std::string>& table, const char* listPath, int maxEntries, ListRest& rest,
             ListProblem& problem);

// Whether the list holds an entry past those taken: reads on until the first
// byte of one, or to the end of the list.
bool FurtherEntry(ListRest& rest);

// The program: picks the mode by the number of arguments and returns the exit status.
int RunCommandLine(int argc, const char* const* argv);
