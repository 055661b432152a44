// A file shell that serves a file held in memory and records every call made
// on it, so that the order of the calls, and what each failing call leads to,
// can be tested without the system.
#pragma once

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "shell/file_shell.h"

namespace support {

class FakeShell final : public FileShell {
 public:
  explicit FakeShell(std::string bytes) : bytes_(std::move(bytes)) {}

  // The call whose record begins with `call` fails with `error` (a read
  // with error 0 comes back one byte short instead).
  void FailAt(std::string call, int error) {
    failCall_ = std::move(call);
    failError_ = error;
  }
  // A file of `length` bytes, of which those held come first and the rest read
  // as zeros, as in a sparse file (writes there are recorded, not kept).
  void SetLength(std::uint64_t length) { length_ = length; }
  // The size limit the shell reports, past which no write may reach.
  void SetSizeLimit(std::uint64_t limit) { limit_ = limit; }

  const std::vector<std::string>& calls() const { return calls_; }
  const std::string& bytes() const { return bytes_; }

  bool Look(const WaveTarget& target) override { return Call("look " + std::string(target.path)); }
  bool OpenForReading() override { return Call("open-read"); }
  std::uint64_t Length() const override { return length_ ? *length_ : bytes_.size(); }
  long long Read(unsigned char* buf, std::size_t count, std::uint64_t offset) override {
    const std::string call = "read " + std::to_string(offset) + " " + std::to_string(count);
    const bool shortRead = failCall_ && call.starts_with(*failCall_) && failError_ == 0;
    if (!shortRead && !Call(call)) return -1;
    if (shortRead) calls_.push_back(call);
    std::size_t n = offset < Length() ? static_cast<std::size_t>(std::min<std::uint64_t>(count, Length() - offset)) : 0;
    if (shortRead && n > 0) --n;
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = offset + i < bytes_.size() ? static_cast<unsigned char>(bytes_[static_cast<std::size_t>(offset + i)]) : 0;
    }
    return static_cast<long long>(n);
  }
  bool BelowSizeLimit(std::uint64_t offset, std::size_t length) const override {
    calls_.push_back("limit " + std::to_string(offset) + " " + std::to_string(length));
    return length <= limit_ && offset <= limit_ - length;
  }
  bool OpenForWriting() override { return Call("open-write"); }
  void BeforeFirstWrite() override { calls_.push_back("before-first-write"); }
  void AfterLine() override { calls_.push_back("after-line"); }
  bool Write(std::span<const unsigned char> bytes, std::uint64_t offset) override {
    if (!Call("write " + std::to_string(offset) + " " + std::to_string(bytes.size()))) return false;
    if (offset + bytes.size() <= bytes_.size()) {
      bytes_.replace(static_cast<std::size_t>(offset), bytes.size(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return true;
  }
  bool Close() override { return Call("close"); }
  FileIdentity Identity() const override { return identity_; }
  bool WriterPath(std::string& path) const override {
    path = writerPath_;
    if (writerPath_.empty()) errno = ENOENT;
    return !writerPath_.empty();
  }
  void SetIdentity(FileIdentity identity, std::string writerPath) {
    identity_ = identity;
    writerPath_ = std::move(writerPath);
  }

 private:
  bool Call(const std::string& call) {
    calls_.push_back(call);
    if (failCall_ && call.starts_with(*failCall_)) {
      errno = failError_;
      return false;
    }
    return true;
  }

  std::string bytes_;
  mutable std::vector<std::string> calls_;
  std::optional<std::string> failCall_;
  int failError_ = 0;
  std::optional<std::uint64_t> length_;
  std::uint64_t limit_ = UINT64_MAX;
  FileIdentity identity_{};
  std::string writerPath_;
};

}  // namespace support
