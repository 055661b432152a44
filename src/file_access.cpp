#include "file_access.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Non-blocking, so that opening a FIFO cannot hang; only a regular file goes on.
  Fd fd{::open(target.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd{};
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
