#include "shell/file_access.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool Fd::close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

void (*gWalkStepHook)(const char* name, bool opened) = nullptr;

namespace {

// A look: a descriptor that names the file and nothing more. With O_PATH,
// openat2 takes no flag but these (O_NONBLOCK would make it fail with EINVAL).
constexpr int kLookFlags = O_PATH | O_CLOEXEC;
constexpr int kReadFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
constexpr int kWriteFlags = O_WRONLY | O_NOCTTY | O_CLOEXEC;

// Whether openat2 is there. It counts as refused only where its first call in
// the run fails with ENOSYS (an old kernel, or a tool in between such as
// valgrind) or EPERM (a seccomp filter, as container runtimes and systemd set):
// the walk, which refuses the same paths, then stands in for it. Once it has
// answered anything else, an error is that file's own.
enum class Openat2 { Untried, Works, Refused };
Openat2 gOpenat2 = Openat2::Untried;

// Whether `name` beneath `at` is neither a folder nor a link: a folder on the
// way that its open found no folder is refused as a link (ELOOP, as openat2
// says), unless it is some other file now; so a folder swapped for a link, and
// back before this look, is still refused.
bool PlainNonFolder(int at, const char* name) {
  struct stat st {};
  return ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
}

// What openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does, one component at
// a time: each folder on the way is opened without following a link, `..` goes
// back along the way walked and is refused at the folder itself, and the last
// component is opened without following a link (with O_PATH, a link there is
// opened as itself, and is then no regular file).
int WalkBeneath(int folder, const char* rest, int flags) {
  std::string text(rest);
  std::vector<Fd> way;  // the folders walked into, each inside the one before
  char* name = text.data();
  for (;;) {
    char* const slash = std::strchr(name, '/');
    const int at = way.empty() ? folder : way.back().get();
    if (!slash) {
      // A path that ends in a slash, "." or ".." names a folder, never a file.
      const std::string_view last(name);
      if (last.empty() || last == "." || last == "..") {
        errno = EISDIR;
        return -1;
      }
      return ::openat(at, name, flags | O_NOFOLLOW);
    }
    *slash = '\0';
    const std::string_view step(name);
    name = slash + 1;
    if (step.empty() || step == ".") continue;
    if (step == "..") {
      if (way.empty()) {
        errno = EXDEV;
        return -1;
      }
      way.pop_back();
      continue;
    }
    if (gWalkStepHook) gWalkStepHook(step.data(), false);
    Fd next{::openat(at, step.data(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)};
    if (gWalkStepHook) gWalkStepHook(step.data(), true);
    if (!next) {
      if (errno == ENOTDIR || errno == ELOOP) errno = PlainNonFolder(at, step.data()) ? ENOTDIR : ELOOP;
      return -1;
    }
    way.push_back(std::move(next));
  }
}

}  // namespace

int OpenBeneath(int folder, const char* rest, int flags) {
  if (gOpenat2 != Openat2::Refused && !gWalkStepHook) {
    open_how how{};
    how.flags = static_cast<unsigned int>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, folder, rest, &how, sizeof how);
    const bool refused = fd < 0 && (errno == ENOSYS || errno == EPERM);
    if (gOpenat2 == Openat2::Works || !refused) {
      // Written only while undecided: once decided, many threads may read it.
      if (gOpenat2 == Openat2::Untried) gOpenat2 = Openat2::Works;
      return static_cast<int>(fd);
    }
    gOpenat2 = Openat2::Refused;
  }
  return WalkBeneath(folder, rest, flags);
}

namespace {

int OpenTarget(const WaveTarget& target, int flags) {
  return target.folder >= 0 ? OpenBeneath(target.folder, target.rest, flags) : ::open(target.path, flags);
}

// /proc/self/fd, opened once per run and checked to be procfs, or -1 where it
// is not there (no /proc, or something else mounted on it): files are then
// opened again by their path.
int ProcFds() {
  static const int fds = [] {
    const int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) {
      ::close(fd);
      return -1;
    }
    return fd;
  }();
  return fds;
}

}  // namespace

void PrepareFileAccess() {
  FileSizeLimit();
  ProcFds();
}

void DecideOpenat2(int folder) {
  if (gOpenat2 != Openat2::Untried) return;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, folder, ".", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  gOpenat2 = fd < 0 && (errno == ENOSYS || errno == EPERM) ? Openat2::Refused : Openat2::Works;
}

bool OverridesPermissions() {
  static const bool overrides = [] {
    if (::geteuid() == 0) return true;
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // Where the kernel does not say, the run is taken as one that may.
    if (::syscall(SYS_capget, &header, data) != 0) return true;
    return (data[CAP_TO_INDEX(CAP_DAC_OVERRIDE)].effective & CAP_TO_MASK(CAP_DAC_OVERRIDE)) != 0;
  }();
  return overrides;
}

namespace {

// Up to `size` bytes of /proc/sys/fs/`name`, read through the procfs that
// ProcFds checked (never /proc by its path, which anything may be mounted on),
// and only where the file opened is on procfs itself. Returns the bytes read,
// or -1.
long ReadProcSysFs(const char* name, char* text, std::size_t size) {
  const int fds = ProcFds();
  if (fds < 0) return -1;
  // /proc/self/fd is /proc/PID/fd: two steps up is the top of the procfs.
  const std::string path = std::string("../../sys/fs/") + name;
  const Fd fd{::openat(fds, path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC)};
  struct statfs fs {};
  if (!fd || ::fstatfs(fd.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return -1;
  return static_cast<long>(::read(fd.get(), text, size));
}

// The kernel's lease-break time, in nanoseconds: how long an open waits at most
// for a lease holder. Read at the first call; the kernel's default, 45 s, where
// it cannot be read.
std::int64_t LeaseBreakNanos() {
  static const std::int64_t nanos = [] {
    char text[24];
    const long n = ReadProcSysFs("lease-break-time", text, sizeof text - 1);
    std::int64_t seconds = 45;
    if (n > 0) {
      text[n] = '\0';
      char* end = nullptr;
      const long long value = std::strtoll(text, &end, 10);
      if (end != text && value >= 0 && value < (1LL << 32)) seconds = value;
    }
    return seconds * 1'000'000'000;
  }();
  return nanos;
}

std::int64_t NowNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

bool HardLinksProtected() {
  static const bool isProtected = [] {
    char text[8];
    const long n = ReadProcSysFs("protected_hardlinks", text, sizeof text);
    return (n == 1 || n == 2) && text[0] == '1' && (n == 1 || text[1] == '\n');
  }();
  return isProtected;
}

bool WaveFile::Look(const WaveTarget& target) {
  target_ = &target;
  readWaitNanos_ = -1;
  reader_.close();
  writer_.close();
  look_ = Fd{OpenTarget(target, kLookFlags)};
  struct stat st {};
  if (!look_ || ::fstat(look_.get(), &st) != 0) {
    error_ = errno;
    look_.close();
    return false;
  }
  // A FIFO, a device, a folder or (beneath a folder) a link: not a wave file.
  if (!S_ISREG(st.st_mode)) {
    error_ = 0;
    look_.close();
    return false;
  }
  error_ = 0;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  length_ = static_cast<std::uint64_t>(st.st_size);
  seen_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), length_,
           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  return true;
}

// Opens the file looked at with `flags`.
int WaveFile::Reopen(int flags) const {
  if (const int fds = ProcFds(); fds >= 0) return ::openat(fds, std::to_string(look_.get()).c_str(), flags);
  // No procfs: the path again, which must lead to the same regular file. A FIFO
  // or a device swapped in since the look is opened here (without waiting), and
  // closed at once.
  Fd fd{OpenTarget(*target_, flags)};
  if (!fd) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_) {
    errno = ESTALE;
    return -1;
  }
  return fd.release();
}

Fd WaveFile::OpenWaiting(int flags, std::int64_t& waitNanos) const {
  // Non-blocking first: a file under a lease (Samba holds them for its clients)
  // then fails with EWOULDBLOCK, and the open without it asks the holder to let
  // go and waits for that, at most the kernel's lease-break time.
  waitNanos = -1;
  int raw = Reopen(flags | O_NONBLOCK);
  if (raw < 0 && errno == EWOULDBLOCK) {
    const std::int64_t start = NowNanos();
    raw = Reopen(flags);
    waitNanos = std::max<std::int64_t>(NowNanos() - start, 0);
  }
  return Fd{raw};
}

bool WaveFile::OpenForReading() {
  reader_ = OpenWaiting(kReadFlags, readWaitNanos_);
  if (!reader_) return false;
  if (readWaitNanos_ >= 0) {
    // The holder may have changed the file before it let go.
    struct stat st {};
    if (::fstat(reader_.get(), &st) != 0) {
      reader_.close();
      return false;
    }
    length_ = static_cast<std::uint64_t>(st.st_size);
  }
  // A wait for this file before, in another thread, counts as this open's own.
  readWaitNanos_ = std::max(readWaitNanos_, earlierReadWaitNanos_);
  return true;
}

bool WaveFile::OpenForWriting() {
  // A holder that answers does so within moments; one that never answers held
  // the open for reading the whole lease-break time, and would hold the open
  // for writing as long again. After a wait of half that time or more, the
  // file is opened for writing only where that needs no wait.
  if (readWaitNanos_ > 0 && LeaseBreakNanos() > 0 && readWaitNanos_ >= LeaseBreakNanos() / 2) {
    writer_ = Fd{Reopen(kWriteFlags | O_NONBLOCK)};
  } else {
    std::int64_t waitNanos = 0;
    writer_ = OpenWaiting(kWriteFlags, waitNanos);
  }
  return static_cast<bool>(writer_);
}

bool WaveFile::Close() {
  const bool closed = writer_.close();
  reader_.close();
  look_.close();
  return closed;
}

// The file size limit, read once per run. A write past it is cut short (or
// refused with EFBIG, SIGXFSZ being ignored) by the kernel.
std::uint64_t FileSizeLimit() {
  static const std::uint64_t limit = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_FSIZE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(rl.rlim_cur);
  }();
  return limit;
}

bool PathOfDescriptor(int fd, std::string& path) {
  const int fds = ProcFds();
  if (fds < 0 || fd < 0) {
    errno = ENOENT;
    return false;
  }
  char text[PATH_MAX + 1];
  const ssize_t n = ::readlinkat(fds, std::to_string(fd).c_str(), text, sizeof text);
  if (n < 0) return false;
  if (n == 0 || static_cast<std::size_t>(n) >= sizeof text || text[0] != '/') {
    errno = n == 0 || text[0] != '/' ? ENOENT : ENAMETOOLONG;
    return false;
  }
  path.assign(text, static_cast<std::size_t>(n));
  return true;
}

long long ReadAt(int fd, unsigned char* buf, std::size_t count, std::uint64_t offset) {
  const ssize_t n = ::pread(fd, buf, count, static_cast<off_t>(offset));
  return n < 0 ? -1 : static_cast<long long>(n);
}

bool BelowSizeLimit(std::uint64_t offset, std::size_t length) {
  const std::uint64_t limit = FileSizeLimit();
  return length <= limit && offset <= limit - length;
}

bool WriteAt(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
  if (!BelowSizeLimit(offset, bytes.size())) {
    errno = EFBIG;
    return false;
  }
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (written >= 0 && written != static_cast<ssize_t>(bytes.size())) errno = EIO;  // cut short: the field is torn
  return written == static_cast<ssize_t>(bytes.size());
}
