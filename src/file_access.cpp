#include "file_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_CLOEXEC;

// Set once openat2 has been refused with ENOSYS (an old kernel, or a tool in
// between such as valgrind) or EPERM (a seccomp filter, as container runtimes
// and systemd set): it is not asked again in this run, and the walk, which
// refuses the same paths, stands in for it.
bool gNoOpenat2 = false;

// What openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does, one component at
// a time: each folder on the way is opened without following a link, `..` goes
// back along the way walked and is refused at the folder itself, and the last
// component is opened without following a link.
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
    Fd next{::openat(at, step.data(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)};
    if (!next) return -1;
    way.push_back(std::move(next));
  }
}

int OpenBeneath(int folder, const char* rest, int flags) {
  if (!gNoOpenat2) {
    open_how how{};
    how.flags = static_cast<unsigned int>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, folder, rest, &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    gNoOpenat2 = true;
  }
  return WalkBeneath(folder, rest, flags);
}

}  // namespace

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

Fd OpenWave(const WaveTarget& target, std::uint64_t& length) {
  const bool beneath = target.folder >= 0;
  // A look first, so that only a regular file is opened: opening a FIFO would
  // release a writer or a reader blocked on it, and opening a device may have
  // effects of its own. Beneath a folder the last component is not followed.
  struct stat look {};
  const int seen = beneath ? ::fstatat(target.folder, target.rest, &look, AT_SYMLINK_NOFOLLOW)
                           : ::stat(target.path, &look);
  if (seen != 0 || !S_ISREG(look.st_mode)) return Fd{};

  const auto open = [&](int flags) {
    return beneath ? OpenBeneath(target.folder, target.rest, flags) : ::open(target.path, flags);
  };
  // Non-blocking, so that a FIFO swapped in after the look cannot hang the open.
  // A file under a lease (Samba holds them for its clients) then fails with
  // EWOULDBLOCK; the open without it asks the holder to let go and waits for
  // that, at most the kernel's lease-break time.
  int raw = open(kOpenFlags | O_NONBLOCK);
  if (raw < 0 && errno == EWOULDBLOCK) raw = open(kOpenFlags);
  Fd fd{raw};

  // Still a regular file, and the one looked at.
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != look.st_dev ||
      st.st_ino != look.st_ino) {
    return Fd{};
  }
  length = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

long long ReadAt(int fd, unsigned char* buf, std::size_t count, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, buf + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(got);
}

bool BelowSizeLimit(std::uint64_t offset, std::size_t length) {
  const std::uint64_t limit = FileSizeLimit();
  return length <= limit && offset <= limit - length;
}

bool WriteAt(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
  if (!BelowSizeLimit(offset, bytes.size())) return false;
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  return written == static_cast<ssize_t>(bytes.size());
}
