#include "wavlen/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/riff_layout.h"
#include "core/write_fields.h"
#include "shell/header_repair.h"
#include "wavlen/wavlen_text.h"

namespace wavlen {

namespace {

// The longest line read back: an entry with two paths of PATH_MAX bytes, each
// byte escaped, and every field a repair writes fits in it many times over.
constexpr std::size_t kLongestLine = 1 << 20;

// The most fields one entry may name: each field a repair writes, once.
constexpr std::size_t kMostLoggedFields = 8;

// Where each line of the log starts, and its number: memory grows with the
// number of lines, not with their text, which is read again when undone.
struct LineAt {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // without its line feed
  std::uint64_t number = 0;
  bool torn = false;         // the last line, with no line feed after it
};

// The lines of the log, read through once. False, with errno, where a read failed.
bool ScanLines(int fd, std::vector<LineAt>& lines) {
  std::vector<char> buf(65536);
  std::uint64_t at = 0, start = 0, number = 1;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i, ++at) {
      if (buf[static_cast<std::size_t>(i)] != '\n') continue;
      if (at > start) lines.push_back({start, at - start, number, false});
      start = at + 1;
      ++number;
    }
  }
  if (at > start) lines.push_back({start, at - start, number, true});
  return true;
}

// Whether the log undone is one that only this user could have written: a
// run that may write any file reads no log that another user could have put
// there or changed. Returns "" or what is wrong.
std::string LogTrouble(int fd, bool rootRules, int writtenLog) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemMessage(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (struct stat other {}; writtenLog >= 0 && ::fstat(writtenLog, &other) == 0 && other.st_dev == st.st_dev &&
                            other.st_ino == st.st_ino) {
    return "the log undone cannot be the one written";
  }
  if (!rootRules) return "";
  if (st.st_uid != ::geteuid()) return "refused under the root rules: owned by another user";
  if (st.st_nlink != 1) return "refused under the root rules: not a file of one link";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "refused under the root rules: writable by others";
  return "";
}

bool Named(const std::string& path, std::span<char* const> names) {
  return names.empty() || std::any_of(names.begin(), names.end(), [&](const char* n) { return path == n; });
}

// Whether a component of `path` (absolute) is a symbolic link.
bool LinkOnTheWay(const std::string& path) {
  for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    struct stat st {};
    const std::string part = path.substr(0, at);
    if (::lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (at == std::string::npos) return false;
  }
}

FieldWrite Field(std::uint64_t offset, std::span<const unsigned char> bytes) {
  FieldWrite f;
  f.offset = offset;
  f.length = std::min(bytes.size(), f.bytes.size());
  std::copy_n(bytes.begin(), f.length, f.bytes.begin());
  return f;
}

constexpr std::array<unsigned char, 4> kDataId{'d', 'a', 't', 'a'};

constexpr std::string_view kNotAField = "not a field a repair writes";

class EntryUndo {
 public:
  EntryUndo(FileShell& shell, const UndoRules& rules, int root, const LoggedEntry& e, std::uint64_t line)
      : shell_(shell), rules_(rules), root_(root), e_(e), line_(line) {}
  UndoReport Run();

 private:
  UndoReport Report(UndoVerdict verdict, std::string message = "") {
    shell_.Close();
    return {e_.path, verdict, std::move(message), 0, false};
  }
  // Trouble with the entry itself: named by the log and the line.
  UndoReport LineReport(std::string_view message) {
    shell_.Close();
    return {rules_.log, UndoVerdict::Error, std::string(message), line_, false};
  }
  UndoReport LookFailed(int error);
  // Each logged field's bytes in the file now.
  using FieldsNow = std::array<std::array<unsigned char, 8>, kMostLoggedFields>;
  enum class FieldNow { Read, Beyond, NotAField, Failed };
  FieldNow ReadField(const LoggedWrite& w, std::span<const unsigned char> start, std::array<unsigned char, 8>& now);
  UndoReport Write(const std::vector<std::size_t>& restore, const FieldsNow& now);

  FileShell& shell_;
  const UndoRules& rules_;
  int root_;
  const LoggedEntry& e_;
  std::uint64_t line_;
};

UndoReport EntryUndo::LookFailed(int error) {
  if (error == ELOOP || error == EXDEV || ((error == 0 || error == ENOTDIR) && LinkOnTheWay(e_.realpath))) {
    return Report(UndoVerdict::Error, "a symbolic link on the way");
  }
  if (error == 0) return Report(UndoVerdict::NotSame);
  return Report(UndoVerdict::Error, SystemMessage(error));
}

UndoReport EntryUndo::Run() {
  const auto known = [](const LoggedWrite& w) { return IsRepairField(w, {}); };
  if (e_.writes.size() > kMostLoggedFields || !std::all_of(e_.writes.begin(), e_.writes.end(), known) ||
      !e_.realpath.starts_with('/')) {
    return LineReport(kNotAField);
  }
  // Through no link: the realpath is taken beneath the root folder, with
  // openat2's RESOLVE_NO_SYMLINKS or the walk that refuses the same paths.
  const WaveTarget target{e_.path.c_str(), root_, e_.realpath.c_str() + 1};
  if (!shell_.Look(target)) return LookFailed(errno);
  const FileIdentity id = shell_.Identity();
  if (id.device != e_.device || id.inode != e_.inode || id.size != e_.size) return Report(UndoVerdict::NotSame);
  if (!shell_.OpenForReading()) return Report(UndoVerdict::Error, SystemMessage(errno));
  std::uint64_t end = 0;
  const std::span<unsigned char> window = shell_.Window();
  // The fields within the window in one read; one past it is read on its own.
  for (const LoggedWrite& w : e_.writes) {
    if (w.offset + w.length <= window.size()) end = std::max(end, w.offset + w.length);
  }
  const long long n = shell_.Read(window.data(), static_cast<std::size_t>(end), 0);
  if (n < 0) return Report(UndoVerdict::Error, SystemMessage(errno));
  const std::span<const unsigned char> bytes = window.first(static_cast<std::size_t>(n));
  std::vector<std::size_t> restore;  // the writes whose field holds the new bytes
  FieldsNow fieldsNow{};
  for (std::size_t i = 0; i < e_.writes.size(); ++i) {
    const LoggedWrite& w = e_.writes[i];
    const FieldNow got = ReadField(w, bytes, fieldsNow[i]);
    if (got == FieldNow::Beyond) return Report(UndoVerdict::Changed);
    if (got == FieldNow::NotAField) return LineReport(kNotAField);
    if (got == FieldNow::Failed) return Report(UndoVerdict::Error, SystemMessage(errno));
    const auto now = std::span<const unsigned char>(fieldsNow[i]).first(static_cast<std::size_t>(w.length));
    const bool isNew = std::equal(now.begin(), now.end(), w.newBytes.begin(), w.newBytes.end());
    const bool isOld = std::equal(now.begin(), now.end(), w.oldBytes.begin(), w.oldBytes.end());
    if (!isNew && !isOld) return Report(UndoVerdict::Changed);
    if (isNew && !isOld) restore.push_back(i);
  }
  if (restore.empty()) return Report(UndoVerdict::Already);
  if (rules_.check) return Report(UndoVerdict::WouldRestore);
  return Write(restore, fieldsNow);
}

// The bytes field `w` holds now: from `start`, the start of the file as read,
// or, for a data size past it (a data chunk the walk met past the first
// 128 KiB), read with its chunk's ID on their own.
EntryUndo::FieldNow EntryUndo::ReadField(const LoggedWrite& w, std::span<const unsigned char> start,
                                         std::array<unsigned char, 8>& now) {
  if (w.offset + w.length <= start.size()) {
    if (!IsRepairField(w, start)) return FieldNow::NotAField;
    std::copy_n(start.begin() + static_cast<std::ptrdiff_t>(w.offset), w.length, now.begin());
    return FieldNow::Read;
  }
  if (w.field != kDataSizeField) return FieldNow::Beyond;
  std::array<unsigned char, 8> chunk{};
  const long long n = shell_.Read(chunk.data(), chunk.size(), w.offset - 4);
  if (n < 0) return FieldNow::Failed;
  if (n < static_cast<long long>(chunk.size())) return FieldNow::Beyond;
  if (!std::equal(kDataId.begin(), kDataId.end(), chunk.begin())) return FieldNow::NotAField;
  std::copy_n(chunk.begin() + 4, w.length, now.begin());
  return FieldNow::Read;
}

UndoReport EntryUndo::Write(const std::vector<std::size_t>& restore, const FieldsNow& now) {
  // The reverse of the order written, each field back to its old bytes.
  std::array<FieldWrite, kMostLoggedFields> writes{};
  std::array<WrittenField, kMostLoggedFields> fields{};
  std::size_t count = 0;
  for (auto it = restore.rbegin(); it != restore.rend() && count < kMostLoggedFields; ++it, ++count) {
    const LoggedWrite& w = e_.writes[*it];
    writes[count] = Field(w.offset, w.oldBytes);
    WrittenField& f = fields[count];
    f.name = w.field;
    f.offset = w.offset;
    f.length = w.oldBytes.size();
    std::copy_n(now[*it].begin(), f.length, f.oldBytes.begin());
    std::copy_n(w.oldBytes.begin(), f.length, f.newBytes.begin());
  }
  const WritesMade made = WriteInOrder(shell_, e_.path, std::span(writes).first(count), std::span(fields).first(count));
  UndoReport r{e_.path, UndoVerdict::Restored, "", 0, made.held};
  if (!made.done) {
    r.verdict = UndoVerdict::Error;
    const std::string text = SystemMessage(made.error ? made.error : EIO);
    r.message = made.unlogged ? "not written: the log: " + text : text;
  }
  return r;
}

}  // namespace

// `bytes` empty: only the field's name, offset and length are checked, and a
// data size may stand at any offset past the first chunk's header.
bool IsRepairField(const LoggedWrite& w, std::span<const unsigned char> bytes) {
  struct Fixed {
    std::string_view field;
    std::uint64_t offset;
    std::uint64_t length;
  };
  static constexpr std::array<Fixed, 7> kFixed{{{kFormIdField, 0, 4},
                                                {kRiffSizeField, kRiffSizeAt, 4},
                                                {kDs64IdField, kDs64At, 4},
                                                {kDs64RiffSizeField, kDs64RiffSizeAt, 8},
                                                {kDs64DataSizeField, kDs64DataSizeAt, 8},
                                                {kDs64SampleCountField, kDs64SampleCountAt, 8},
                                                {kDs64TableLengthField, kDs64SampleCountAt + 8, 4}}};
  for (const Fixed& f : kFixed) {
    if (w.field == f.field) return w.offset == f.offset && w.length == f.length;
  }
  // The data size: at h + 4, where the file holds "data" at h, past the form's 12 bytes.
  if (w.field != kDataSizeField || w.length != 4 || w.offset < 16) return false;
  if (bytes.empty()) return true;
  const std::size_t h = static_cast<std::size_t>(w.offset - 4);
  return bytes.size() >= h + 4 && std::equal(kDataId.begin(), kDataId.end(), bytes.begin() + static_cast<std::ptrdiff_t>(h));
}

std::string UndoTextLine(const UndoReport& r, std::string_view name) {
  std::string line;
  if (IsTrouble(r.verdict)) {
    line.append("wavlen: ").append(name);
    if (r.line > 0) line.append(":").append(std::to_string(r.line));
    line.append(": ");
  } else {
    line.append(name).append(": ");
  }
  switch (r.verdict) {
    case UndoVerdict::Restored:
      return line.append("restored\n");
    case UndoVerdict::Already:
      return line.append("already as before the repair\n");
    case UndoVerdict::WouldRestore:
      return line.append("would be restored\n");
    case UndoVerdict::Changed:
      return line.append("changed since the repair, left as it is\n");
    case UndoVerdict::NotSame:
      return line.append("not the same file\n");
    case UndoVerdict::Error:
      break;
  }
  return line.append(r.message).append("\n");
}

std::string UndoJsonLine(const UndoReport& r) {
  static constexpr std::array<std::string_view, 6> kVerdicts{"restored", "already", "would be restored",
                                                              "changed", "not the same file", "error"};
  std::string line = r.line > 0 ? "{\"log\":" + JsonString(r.path) + ",\"line\":" + std::to_string(r.line)
                                : "{\"path\":" + JsonString(r.path);
  line.append(",\"verdict\":\"").append(kVerdicts[static_cast<std::size_t>(r.verdict)]).append("\"");
  if (r.verdict == UndoVerdict::Error) line.append(",\"message\":").append(JsonString(r.message));
  return line.append("}\n");
}

namespace {

// One line of the log, read again and undone where it is a repair entry.
UndoReport UndoLine(FileShell& shell, const UndoRules& rules, int root, int fd, const LineAt& at, bool& skip) {
  const auto lineTrouble = [&](std::string message) {
    return UndoReport{rules.log, UndoVerdict::Error, std::move(message), at.number, false};
  };
  skip = false;
  if (at.torn) return lineTrouble("a torn line");
  if (at.length > kLongestLine) return lineTrouble("not JSON");
  std::string text(static_cast<std::size_t>(at.length), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), static_cast<off_t>(at.offset));
  if (n != static_cast<ssize_t>(text.size())) return lineTrouble(SystemMessage(n < 0 ? errno : EIO));
  LoggedEntry entry;
  switch (ReadLogLine(text, entry)) {
    case LineFault::NotJson:
      return lineTrouble("not JSON");
    case LineFault::NotAnEntry:
      return lineTrouble("not an entry of a change log");
    case LineFault::BytesDoNotFit:
      return lineTrouble("bytes that do not fit their field");
    case LineFault::None:
      break;
  }
  skip = entry.event != "repair" || !Named(entry.path, rules.names);
  if (skip) return {};
  return EntryUndo(shell, rules, root, entry, at.number).Run();
}

}  // namespace

bool Undo(FileShell& shell, const UndoRules& rules, const std::function<bool(const UndoReport&)>& say) {
  const auto logTrouble = [&](std::string message) {
    return say(UndoReport{rules.log, UndoVerdict::Error, std::move(message), 0, false});
  };
  const Fd log{::open(rules.log, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (!log) return logTrouble(errno == ELOOP ? "a symbolic link" : SystemMessage(errno));
  if (const std::string trouble = LogTrouble(log.get(), rules.rootRules, rules.writtenLog); !trouble.empty()) {
    return logTrouble(trouble);
  }
  if (rules.hook) rules.hook->SetEvent("undo");
  const Fd root{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  std::vector<LineAt> lines;
  if (!root || !ScanLines(log.get(), lines)) return logTrouble(SystemMessage(errno));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    bool skip = false;
    const UndoReport report = UndoLine(shell, rules, root.get(), log.get(), *it, skip);
    if (!skip && !say(report)) return false;
  }
  return true;
}

}  // namespace wavlen
