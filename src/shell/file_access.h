// Looking at, opening, reading and writing a wave file: the only system calls
// the header repair makes on it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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
  // Hands the descriptor over to the caller, who closes it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // False when the kernel reports an error on close (a delayed write error, say).
  bool close();

 private:
  int fd_ = -1;
};

// What a look saw of a file: which file it is, its size and its mtime.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNanos = 0;  // nanoseconds since the epoch
};

// Where a wave file is. By default its path, followed as given, links and all.
// In a batch under the root rules, the part of the path that came from the list
// is taken beneath a folder instead: it never leaves that folder and never passes
// through a symbolic link, so a user who can write in the folder cannot point the
// program at a file elsewhere.
struct WaveTarget {
  const char* path;            // the name the report line gives (and, without a folder, the path opened)
  int folder = -1;             // a descriptor of the folder `rest` is taken beneath, or -1 for none
  const char* rest = nullptr;  // with a folder: the path beneath it, relative
};

// For tests alone: where set, files beneath a folder are opened by the
// component walk that stands in for openat2, which calls it just before and
// just after it opens each folder on the way (`opened`), with its name.
extern void (*gWalkStepHook)(const char* name, bool opened);

// What holds for the whole run, found out before the first file so that a file
// costs only its own system calls: the file size limit, and whether files looked
// at can be reopened through /proc/self/fd. Later calls cost nothing.
void PrepareFileAccess();

// Decides, with one call beneath `folder`, whether openat2 is there, where the
// first open beneath a folder would otherwise decide it. A run that opens files
// in several threads calls it before they start, as they only read what it set.
void DecideOpenat2(int folder);

// Opens `rest`, a relative path, beneath `folder` with `flags`: it never leaves
// the folder and passes through no symbolic link, the last component included
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or a walk of its
// components where the kernel refuses openat2). Returns the descriptor, or -1
// with errno.
int OpenBeneath(int folder, const char* rest, int flags);

// Whether this run may write files that it does not own: its effective user is
// root, or it has CAP_DAC_OVERRIDE. A batch then keeps to the root rules.
// Asked of the kernel at the first call.
bool OverridesPermissions();

// Whether the kernel keeps users from hard-linking files they may not write
// (fs.protected_hardlinks is 1). Read at the first call, through the procfs
// checked at /proc/self/fd; false where it cannot be read so, or the file read
// is not on procfs.
bool HardLinksProtected();

// One wave file: looked at without being opened (O_PATH, which runs no driver
// code, never waits on a FIFO and breaks no lease), then opened for reading, and
// for writing only where something is to be written. Both opens reopen the very
// file that was looked at, through /proc/self/fd, with the permissions checked
// again; where there is no procfs, the path is opened again and must lead to the
// same file. Everything still open is closed when it goes.
class WaveFile {
 public:
  // True for a regular file, whose length is then known. Otherwise false, with
  // error() the errno of the look (0 for something that is not a regular file).
  bool Look(const WaveTarget& target);
  int error() const { return error_; }
  // Opens the file looked at for reading. A file under a lease is opened once its
  // holder lets go (or the lease-break time ran out), and its length is then
  // taken again.
  bool OpenForReading();
  // How long the open for reading waited for a lease holder, in nanoseconds; -1
  // where it did not wait.
  // The wait of an earlier open for reading of the same file (another thread's,
  // which looked at it first) is counted as this one's own: -1 for none.
  std::int64_t readWaitNanos() const { return readWaitNanos_; }
  void CountEarlierReadWait(std::int64_t nanos) { earlierReadWaitNanos_ = nanos; }
  // Opens the file looked at for writing, in the same way; but where the open for
  // reading waited half the kernel's lease-break time or more (a holder that
  // does not answer), only where that needs no wait. The lease-break time is
  // read once a run, at the first such open.
  bool OpenForWriting();
  int reader() const { return reader_.get(); }
  int writer() const { return writer_.get(); }
  std::uint64_t length() const { return length_; }
  // What the look saw of the file.
  FileIdentity identity() const { return seen_; }
  // Closes what is open; false when closing the writer reported an error.
  bool Close();

 private:
  int Reopen(int flags) const;
  Fd OpenWaiting(int flags, std::int64_t& waitNanos) const;

  const WaveTarget* target_ = nullptr;
  Fd look_;
  Fd reader_;
  Fd writer_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t length_ = 0;
  FileIdentity seen_;
  std::int64_t readWaitNanos_ = -1;
  std::int64_t earlierReadWaitNanos_ = -1;
  int error_ = 0;
};

// The absolute path the kernel gives for the open descriptor `fd`, through
// the procfs checked at /proc/self/fd; false, with errno, where it cannot be
// had (ENOENT where there is no such procfs).
bool PathOfDescriptor(int fd, std::string& path);

// Reads up to `count` bytes at `offset` in one read; a regular file returns
// fewer only at its end, so fewer within the length taken means the file was cut
// since. Returns -1 on a read error.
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
