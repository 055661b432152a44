#include "file_access.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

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

}  // namespace

Fd OpenWave(const WaveTarget& target, std::uint64_t& length) {
  // A look first, so that only a regular file is opened: opening a FIFO would
  // release a writer or a reader blocked on it, and opening a device may have
  // effects of its own.
  struct stat look {};
  if (::stat(target.path, &look) != 0 || !S_ISREG(look.st_mode)) return Fd{};

  // Non-blocking, so that a FIFO swapped in after the look cannot hang the open.
  // A file under a lease (Samba holds them for its clients) then fails with
  // EWOULDBLOCK; the open without it asks the holder to let go and waits for
  // that, at most the kernel's lease-break time.
  int raw = ::open(target.path, kOpenFlags | O_NONBLOCK);
  if (raw < 0 && errno == EWOULDBLOCK) raw = ::open(target.path, kOpenFlags);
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

bool WriteField(int fd, std::span<const unsigned char> bytes, std::uint64_t offset) {
  const std::uint64_t limit = FileSizeLimit();
  if (bytes.size() > limit || offset > limit - bytes.size()) return false;
  const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  return written == static_cast<ssize_t>(bytes.size());
}
