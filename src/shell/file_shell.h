// The seam between the repair of a file and the system: every call the repair
// makes on a wave file goes through a FileShell. The program uses DiskShell;
// tests put a recording fake in its place, so that the order of the calls, the
// size-limit check and every failing call can be tested in-process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <memory>
#include <string>

#include "core/header_decision.h"
#include "shell/file_access.h"
#include "shell/write_hook.h"

class FileShell {
 public:
  virtual ~FileShell() = default;
  // Looks at the file without opening it: true for a regular file. Otherwise
  // errno says why (0 for something that is not a regular file).
  virtual bool Look(const WaveTarget& target) = 0;
  // Opens the file looked at for reading; its length is known after it.
  virtual bool OpenForReading() = 0;
  virtual std::uint64_t Length() const = 0;
  // Up to `count` bytes at `offset` in one read: the count read, or -1 with errno.
  virtual long long Read(unsigned char* buf, std::size_t count, std::uint64_t offset) = 0;
  // Whether `length` bytes at `offset` can be written below the file size limit.
  virtual bool BelowSizeLimit(std::uint64_t offset, std::size_t length) const = 0;
  virtual bool OpenForWriting() = 0;
  // Called once a file is open for writing, just before its first write: from
  // here until AfterLine(), called once the file's report line is out, a stop
  // signal waits, so that no file is left changed without its line.
  virtual void BeforeFirstWrite() = 0;
  virtual void AfterLine() = 0;
  // Writes all of `bytes` at `offset`, or fails with errno.
  virtual bool Write(std::span<const unsigned char> bytes, std::uint64_t offset) = 0;
  // Closes what is open; false, with errno, where closing the writer failed.
  virtual bool Close() = 0;

  // What the last look saw of the file.
  virtual FileIdentity Identity() const = 0;
  // The file's absolute path, as the kernel gives it for the descriptor open
  // for writing; false, with errno, where there is none or it cannot be had.
  virtual bool WriterPath(std::string& path) const = 0;

  // The hook called around the writes to a file, or none (the default).
  void SetWriteHook(WriteHook* hook) { hook_ = hook; }
  WriteHook* writeHook() const { return hook_; }

  // The buffers the decision reads the start of the file and the chunks after
  // the audio into, kept for the whole run: each shell has its own.
  std::span<unsigned char> Window() { return buffers_->window; }
  std::span<unsigned char> Tail() { return buffers_->tail; }
  // Where the second decision copies the bytes as the writes would leave them.
  std::span<unsigned char> Scratch() { return buffers_->scratch; }

  // How long the last open for reading waited for a lease holder, in
  // nanoseconds, or -1; and the wait of an earlier open of the file to be
  // looked at next (in another thread), which its open for reading counts as
  // its own. Shells that do not wait keep the defaults.
  virtual std::int64_t ReadWaitNanos() const { return -1; }
  virtual void CountEarlierReadWait(std::int64_t /*nanos*/) {}

 protected:
  FileShell();

 private:
  // One block, allocated once, whatever else the run holds on its heap.
  struct Buffers {
    std::array<unsigned char, kWindow> window;
    std::array<unsigned char, kTailRead> tail;
    std::array<unsigned char, kWindow> scratch;
  };
  std::unique_ptr<Buffers> buffers_;
  WriteHook* hook_ = nullptr;
};

// The real file system, through WaveFile.
class DiskShell : public FileShell {
 public:
  bool Look(const WaveTarget& target) override;
  bool OpenForReading() override;
  std::uint64_t Length() const override { return file_.length(); }
  long long Read(unsigned char* buf, std::size_t count, std::uint64_t offset) override;
  bool BelowSizeLimit(std::uint64_t offset, std::size_t length) const override;
  bool OpenForWriting() override;
  void BeforeFirstWrite() override;
  void AfterLine() override;
  bool Write(std::span<const unsigned char> bytes, std::uint64_t offset) override;
  bool Close() override;
  FileIdentity Identity() const override { return file_.identity(); }
  bool WriterPath(std::string& path) const override;
  std::int64_t ReadWaitNanos() const override { return file_.readWaitNanos(); }
  void CountEarlierReadWait(std::int64_t nanos) override { file_.CountEarlierReadWait(nanos); }

 private:
  WaveFile file_;
};
