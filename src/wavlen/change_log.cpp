#include "wavlen/change_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "shell/file_shell.h"
#include "wavlen/wavlen_text.h"

namespace wavlen {

namespace {

// Room for the end of an outcome line: the longest system message, the
// number of writes and the JSON around them.
constexpr std::size_t kOutcomeRoom = 256;

// Appends `text` within the room reserved, escaping what JSON needs.
void AppendReserved(std::string& line, std::string_view text) {
  for (const char c : text) {
    if (line.size() + 48 >= line.capacity()) return;  // room kept for the rest of the line
    if (c == '"' || c == '\\') line += '\\';
    line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
}

void AppendNumber(std::string& line, std::uint64_t n) {
  char digits[24];
  std::size_t at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  line.append(digits + at, sizeof digits - at);
}

}  // namespace

std::string UtcTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32];
  if (!::gmtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return text;
}

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

std::string EntryLine(const LogEntry& e) {
  std::string line = "\n{\"event\":" + JsonString(e.event) + ",\"time\":\"" + UtcTime(e.time) + "\",\"agent\":";
  line += JsonString(e.agent) + ",\"path\":" + JsonString(e.path) + ",\"realpath\":" + JsonString(e.realpath);
  line += ",\"device\":" + std::to_string(e.identity.device) + ",\"inode\":" + std::to_string(e.identity.inode);
  line += ",\"size\":" + std::to_string(e.identity.size) + ",\"mtime\":" + std::to_string(e.identity.mtimeNanos);
  line += ",\"writes\":[";
  for (std::size_t i = 0; i < e.writes.size(); ++i) {
    const WrittenField& w = e.writes[i];
    if (i > 0) line += ',';
    line += "{\"field\":" + JsonString(w.name) + ",\"offset\":" + std::to_string(w.offset);
    line += ",\"length\":" + std::to_string(w.length) + ",\"old\":\"" + Hex(w.Old());
    line += "\",\"new\":\"" + Hex(w.New()) + "\"}";
  }
  line += "]}\n";
  return line;
}

void StartOutcomeLine(std::string& line, std::string_view realpath) {
  line = "\n{\"event\":\"outcome\",\"realpath\":" + JsonString(realpath) + ",\"outcome\":\"";
  line.reserve(line.size() + kOutcomeRoom);
}

void FinishOutcomeLine(std::string& line, std::size_t made, int error) {
  if (error == 0) {
    line.append("fixed\"}\n");
    return;
  }
  line.append("failed\",\"message\":\"");
  const char* text = ::strerrordesc_np(error);
  AppendReserved(line, text ? text : "Unknown error");
  line.append("\",\"written\":");
  AppendNumber(line, made);
  line.append("}\n");
}

std::string ChangeLog::Open(const char* name) {
  // A FIFO planted as the name must not hold the open; a link is not followed.
  constexpr int kFlags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  fd_ = Fd{::open(name, kFlags | O_CREAT | O_EXCL, 0600)};
  const bool created = static_cast<bool>(fd_);
  if (!created && errno == EEXIST) fd_ = Fd{::open(name, kFlags)};
  if (!fd_) return errno == ELOOP ? "a symbolic link" : SystemMessage(errno);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return SystemMessage(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_nlink != 1) return "not a file of one link";
  if (st.st_uid != ::geteuid()) return "owned by another user";
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return SystemMessage(errno);
  if (created) {
    // The new name is on the disk before anything is written to the files it records.
    const std::string_view path(name);
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(path.substr(0, slash));
    const Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!dir || ::fsync(dir.get()) != 0) return SystemMessage(errno);
  }
  if (st.st_size > 0) {
    // Every line of a change log is a JSON object: a file that does not begin
    // as one (a take named by mistake, `--log take.wav b.wav`) is left alone.
    char first = '{';
    if (::pread(fd_.get(), &first, 1, 0) != 1) return SystemMessage(errno ? errno : EIO);
    if (first != '{') return "not a change log";
    char last = '\n';
    if (::pread(fd_.get(), &last, 1, st.st_size - 1) != 1) return SystemMessage(errno ? errno : EIO);
    endsInNewline_ = last == '\n';
  }
  return "";
}

bool ChangeLog::Append(std::string_view line, bool sync) {
  if (endsInNewline_ && line.starts_with('\n')) line.remove_prefix(1);
  ssize_t n = ::write(fd_.get(), line.data(), line.size());
  if (n >= 0 && n < static_cast<ssize_t>(line.size())) {
    // Cut short (the disk full, the size limit reached): the rest once more,
    // which says why, or ends the line where the cause has passed.
    const auto done = static_cast<std::size_t>(n);
    const ssize_t rest = ::write(fd_.get(), line.data() + done, line.size() - done);
    n = rest < 0 ? n : n + rest;
    if (rest == 0) errno = EIO;
  }
  if (n > 0) endsInNewline_ = line[static_cast<std::size_t>(n) - 1] == '\n';
  if (n != static_cast<ssize_t>(line.size())) return false;
  return !sync || ::fdatasync(fd_.get()) == 0;
}

bool LogHook::BeforeWrites(FileShell& shell, std::string_view path, std::span<const WrittenField> fields) {
  // Memory that runs out here refuses the writes, as a log that cannot be
  // appended does: nothing has been written to the file yet.
  try {
    std::string realpath;
    if (!shell.WriterPath(realpath)) return false;
    const LogEntry entry{event_, static_cast<std::int64_t>(::time(nullptr)), agent_, path, realpath, shell.Identity(),
                         fields};
    StartOutcomeLine(outcome_, realpath);
    return log_.Append(EntryLine(entry), true);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
}

void LogHook::AfterWrites(std::size_t made, int error) {
  FinishOutcomeLine(outcome_, made, error);
  if (!log_.Append(outcome_, false)) {
    outcomeFailed_ = true;
    lastError_ = errno;
  }
}

bool LogHook::TakeOutcomeFailure() {
  const bool failed = outcomeFailed_;
  outcomeFailed_ = false;
  return failed;
}

}  // namespace wavlen
