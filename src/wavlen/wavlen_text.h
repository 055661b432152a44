// What wavlen says of a file, as pure functions of what came of it: the header
// fields a repair writes, named, with their old and new values; the text line;
// the JSON object. Also the splitting of a list into names. Nothing here makes
// a system call, so all of it is tested in-process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/write_fields.h"
#include "shell/header_repair.h"

namespace wavlen {

// One header field that a repair writes, or would write.
struct FieldChange {
  std::string_view field;  // its name from the table of written fields (core/write_fields.h)
  std::uint64_t offset = 0;  // where the field stands in the file
  std::uint64_t oldValue = 0;  // a size's values
  std::uint64_t newValue = 0;
  bool id = false;  // an ID ("form ID", "ds64 ID"): its four characters, not a value
  std::array<char, 4> oldId{};
  std::array<char, 4> newId{};
  bool operator==(const FieldChange&) const = default;
};

// The fields of a decision's writes, every one, in the order written: a ds64
// write of 16, 24 or 28 bytes is two, three or four fields, and an upgrade's
// write at 0 the form's ID and the RIFF size.
struct Changes {
  std::array<FieldChange, kMostFields> fields{};
  std::size_t count = 0;
  bool upgrade = false;
  std::span<const FieldChange> Fields() const { return std::span(fields).first(count); }
};
Changes ChangesOf(const Outcome& out);

// "FIELD OLD -> NEW" for each field (an ID's four characters for OLD and NEW),
// joined by ", ", after "RF64 upgrade, " for an upgrade.
std::string ChangesText(const Changes& changes);

// What is said of a file.
enum class Verdict { Correct, Fixed, NeedsRepair, NotWave, NoData, Incomplete, TooLarge, Error };
// The verdict's name in JSON: "correct", "fixed", "needs repair", "not wave", ...
std::string_view VerdictName(Verdict verdict);
// Whether the file is in trouble: it gets a line on standard error, and the run status 2.
inline bool IsTrouble(Verdict verdict) {
  return verdict != Verdict::Correct && verdict != Verdict::Fixed && verdict != Verdict::NeedsRepair;
}

// Why a name was not checked at all.
enum class Refusal {
  None,
  RootAbsolute,  // under the root rules: an absolute name outside the working folder
  RootDotDot,    // under the root rules: a `..` component
  RootLink,      // under the root rules: a symbolic link on the way
  InvalidName,  // a name from a list that holds a NUL byte
  TooLong,      // a name from a list too long to be a path
};

// What came of one file, as the report needs it.
struct FileReport {
  std::string path;  // the name as looked at
  Verdict verdict = Verdict::Error;
  Changes changes;       // for fixed and needs repair
  std::string message;  // for trouble: the text after "NAME: "
  int error = 0;        // for trouble: the errno behind the message, where there is one
  std::string_view kind;  // for a file that is not WAVE, where its first bytes tell: JSON's "kind"
  bool held = false;    // the stop signals are held since its first write, until its line is out
  bool prepared = false;  // written: its lines were built before its first write (WrittenLines)
  // Looked at by a worker, which writes nothing, and a repair would write it:
  // the main thread checks it again from the start, and its report stands.
  bool toWrite = false;
};

// What a file that is not WAVE is: the words in its message ("AIFF-C", "a
// WAVE file behind an ID3v2 tag of 128 bytes"), and its name in JSON ("aiff"),
// both empty where its first bytes tell nothing.
std::string KindText(const KindFound& found);
std::string_view KindName(FileKind kind);

// Judges what came of a file. `check`: the run changes nothing, so writes that
// were withheld are a repair needed, not a refusal to write.
FileReport Judge(std::string path, const Outcome& out, bool check);
FileReport Refused(std::string path, Refusal why);

// The system's message for `error`, the same text strerror gives in the C locale.
std::string SystemMessage(int error);
// The same appended to `text`: where `text` has room for kSystemMessageMost more
// bytes, nothing is allocated.
inline constexpr std::size_t kSystemMessageMost = 64;
void AppendSystemMessage(std::string& text, int error);

// What a file written from the start gets once its writes are made: fixed, with
// the changes of `planned` (its outcome before the writes), or, where a write
// or the close failed, trouble with that errno and no message (its lines were
// built before the first write). Allocates nothing.
FileReport Written(std::string path, const Outcome& out);

// The text line of a file that is not in trouble ("NAME: correct", "NAME:
// fixed: CHANGES", "NAME: needs repair: CHANGES"), or the standard error line
// of one that is ("wavlen: NAME: MESSAGE"); `name` is the path as shown.
std::string TextLine(const FileReport& report, std::string_view name);

// The line of -l: the name, and a line feed or (`nul`) a NUL byte.
std::string NameLine(std::string_view name, bool nul);

// The JSON object of a file, on one line with its line feed. The writes are
// listed for a file that is fixed or needs repair, and for one that needs a
// repair but could not be opened for writing.
std::string JsonLine(const FileReport& report);

// `bytes` as a JSON string, quotes included. Valid UTF-8 stands as it is, but
// for the controls (U+0000 to U+001F, U+007F to U+009F), which are escaped;
// each byte that is not part of valid UTF-8 becomes \udcXX, as Python's
// surrogateescape decodes it back to the byte.
std::string JsonString(std::string_view bytes);

// The names in a list, one at a time, read through `read` as they are needed:
// memory stays bounded whatever the list's length. In line mode a name ends
// with a line feed, blank lines (and a line of a carriage return alone) are
// skipped, and a NUL byte makes the name invalid; with `nulEnds`, a name ends
// with a NUL byte and is taken as it is (empty ones are skipped).
class NameStream {
 public:
  // Up to `count` bytes into `buf`: the count, 0 at the end, or -1 with errno.
  using Reader = std::function<long long(char* buf, std::size_t count)>;
  NameStream(Reader read, bool nulEnds, std::size_t maxBytes);

  struct Name {
    std::string text;       // at most maxBytes of it
    bool hasNul = false;    // line mode: it held a NUL byte
    bool tooLong = false;   // it had more than maxBytes
    bool first = false;     // the list's first name
    // A name met in the walk of a folder (-r): the file is taken beneath
    // `folder`, by the part of `text` from `restAt` on; or, where walkError is
    // not 0, `text` is a folder that could not be read.
    std::shared_ptr<const Fd> folder;
    std::size_t restAt = 0;
    int walkError = 0;
  };
  enum class Got { Name, End, Failed };
  // The next name; Failed where a read failed (errno says why).
  Got Next(Name& name);

 private:
  Reader read_;
  char end_;
  std::size_t maxBytes_;
  std::vector<char> buf_;
  std::size_t at_ = 0;
  std::size_t have_ = 0;
  bool ended_ = false;
  bool seenFirst_ = false;
};

}  // namespace wavlen
