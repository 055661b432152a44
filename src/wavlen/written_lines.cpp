/*
 * Builds the possible lines of a file ahead of its writes, then completes the one that is needed
 * inside memory already reserved. Prepare must run before Failed or Lost, because it stores the
 * fixed start of each line and its length; Finish cuts back to that length and adds the system
 * message and the ending. SayOutOfMemory uses none of this: it sends its line through a buffer on
 * the stack.
 */
#include "wavlen/written_lines.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/output.h"
#include "common/terminal_text.h"

namespace wavlen {

namespace {

// Room for a system message, JSON-escaped (6 bytes a byte at most), and the line's end.
constexpr std::size_t kRoom = 6 * kSystemMessageMost + 8;

// Appends `text` as the inside of a JSON string, within the room reserved.
void AppendJsonInside(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (u < 0x20 || u >= 0x7F) {
      line.append(u < 0x80 ? "\\u00" : "\\udc");
      line += kHex[(u >> 4) & 0xF];
      line += kHex[u & 0xF];
    } else {
      line += c;
    }
  }
}

// `line`'s first `at` bytes, then the system message of `error` (escaped for
// JSON), then `end`: within the room reserved, so nothing is allocated.
std::string_view Finish(std::string& line, std::size_t at, int error, bool json, std::string_view end) {
  // Drops the ending of an earlier call but keeps the capacity, so the same line can be finished
  // again with another errno.
  line.resize(at);
  const std::size_t start = line.size();
  AppendSystemMessage(line, error);
  if (json) {
    char message[kSystemMessageMost];
    const std::size_t n = std::min(line.size() - start, sizeof message);
    // The message is copied out first because its escaped form is written over the same place and
    // may be longer.
    std::memcpy(message, line.data() + start, n);
    line.resize(start);
    AppendJsonInside(line, std::string_view(message, n));
  }
  line.append(end);
  return line;
}

}  // namespace

void WrittenLines::Prepare(const LineStyle& style, const FileReport& fixed) {
  json_ = style.json;
  const std::string stdoutName = style.stdoutTerminal ? Shown(fixed.path) : fixed.path;
  const std::string stderrName = style.stderrTerminal ? Shown(fixed.path) : fixed.path;
  if (style.json) {
    fixed_ = JsonLine(fixed);
  } else if (style.filesOnly) {
    // With NUL endings the raw name is kept even on a terminal.
    fixed_ = NameLine(style.stdoutTerminal && !style.nul ? stdoutName : fixed.path, style.nul);
  } else {
    fixed_ = TextLine(fixed, stdoutName);
  }
  if (style.json) {
    failed_ = "{\"path\":" + JsonString(fixed.path) + ",\"verdict\":\"error\",\"writes\":[],\"message\":\"";
  } else {
    failed_ = "wavlen: " + stderrName + ": ";
  }
  failedStem_ = failed_.size();
  // Must follow the assignment, which may replace the buffer and its capacity.
  failed_.reserve(failedStem_ + kRoom);
  lost_ = "wavlen: " + stderrName + ": fixed, but its line could not be written: ";
  lostStem_ = lost_.size();
  lost_.reserve(lostStem_ + kRoom);
  // The prefix that Lost assigns is 21 bytes long, so the extra 32 cover it.
  writeError_.reserve(kRoom + 32);
}

std::string_view WrittenLines::Failed(int error) {
  // In JSON the prepared start stops inside the open message string, so the ending has to close
  // it. The view lasts until the next Failed or Prepare.
  return Finish(failed_, failedStem_, error, json_, json_ ? "\"}\n" : "\n");
}

std::string_view WrittenLines::Lost(int error, bool fixed) {
  // Never escaped as JSON, since this line is plain text in either style.
  if (fixed) return Finish(lost_, lostStem_, error, false, "\n");
  writeError_.assign("wavlen: write error: ");
  return Finish(writeError_, writeError_.size(), error, false, "\n");
}

namespace {

// Lines put together in a buffer on the stack and written as it fills.
class StackLine {
 public:
  explicit StackLine(int fd) : fd_(fd) {}
  void Put(char c) {
    if (used_ == sizeof buf_) Flush();
    buf_[used_++] = c;
  }
  void Put(std::string_view text) {
    for (const char c : text) Put(c);
  }
  bool Flush() {
    // After one failed write nothing more is written: later text is discarded and the failure
    // stays for the last Flush to return. There is no flush on destruction, so callers must make
    // that last call.
    ok_ = ok_ && WriteWhole(fd_, std::string_view(buf_, used_));
    used_ = 0;
    return ok_;
  }

 private:
  int fd_;
  char buf_[1024];
  std::size_t used_ = 0;
  bool ok_ = true;
};

}  // namespace

bool SayOutOfMemory(const LineStyle& style, std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view message = "Cannot allocate memory";
  if (!style.json) {
    StackLine line(STDERR_FILENO);
    line.Put("wavlen: ");
    for (const char c : path) {
      const auto u = static_cast<unsigned char>(c);
      line.Put(style.stderrTerminal && (u < 0x20 || u >= 0x7F) ? '?' : c);
    }
    line.Put(": ");
    line.Put(message);
    line.Put('\n');
    line.Flush();
    // A failed write to standard error is not reported to the caller.
    return true;
  }
  StackLine line(STDOUT_FILENO);
  line.Put("{\"path\":\"");
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line.Put('\\');
      line.Put(c);
    } else if (u < 0x20 || u >= 0x7F) {
      // Repeats the escaping of AppendJsonInside because that one appends to a std::string, which
      // could allocate.
      line.Put(u < 0x80 ? "\\u00" : "\\udc");
      line.Put(kHex[(u >> 4) & 0xF]);
      line.Put(kHex[u & 0xF]);
    } else {
      line.Put(c);
    }
  }
  line.Put("\",\"verdict\":\"error\",\"writes\":[],\"message\":\"");
  line.Put(message);
  line.Put("\"}\n");
  return line.Flush();
}

}  // namespace wavlen
