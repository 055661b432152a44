// Opening, reading and writing a wave file: the only system calls the header
// repair makes on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// An open descriptor, closed exactly once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // False when the kernel reports an error on close (a delayed write error, say).
  bool close();

 private:
  int fd_ = -1;
};

// Where a wave file is. By default its path, followed as given, links and all.
// In a batch run as root, the part of the path that came from the list is taken
// beneath a folder instead: it never leaves that folder and never passes through
// a symbolic link, so a user who can write in the folder cannot point the
// program at a file elsewhere.
struct WaveTarget {
  const char* path;            // the name the report line gives (and, without a folder, the path opened)
  int folder = -1;             // a descriptor of the folder `rest` is taken beneath, or -1 for none
  const char* rest = nullptr;  // with a folder: the path beneath it, relative
};

// Opens a regular file for reading and writing. On success `length` is its size.
// Anything else (missing, not permitted, not a regular file, reached through a
// link or out of the folder of a target that has one) gives an Fd that is false:
// the caller reports the file as not found. Nothing but a regular file is opened,
// so a FIFO's reader or writer is never released and no device is touched.
Fd OpenWave(const WaveTarget& target, std::uint64_t& length);

// Reads up to `count` bytes at `offset`; a regular file returns fewer only at its
// end. Returns -1 on a read error.
long long ReadAt(int fd, unsigned char* buf, std::size_t count, std::uint64_t offset);

// The file size limit (RLIMIT_FSIZE) of this run, read at the first call.
std::uint64_t FileSizeLimit();

// Whether `length` bytes at `offset` lie below the file size limit
// (RLIMIT_FSIZE). A write that reaches past it would be cut there by the
// kernel and leave the field torn, so it is not made.
bool BelowSizeLimit(std::uint64_t offset, std::size_t length);

// Writes `bytes` at `offset`; true only when every byte was written, and never
// a byte where they would pass the file size limit.
bool WriteAt(int fd, std::span<const unsigned char> bytes, std::uint64_t offset);
