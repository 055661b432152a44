#include "header_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>

std::int32_t Assem4(std::span<const unsigned char, 4> fourbytes) {
  const std::uint32_t value = std::uint32_t{fourbytes[0]} | std::uint32_t{fourbytes[1]} << 8 |
                              std::uint32_t{fourbytes[2]} << 16 | std::uint32_t{fourbytes[3]} << 24;
  return static_cast<std::int32_t>(value);  // modulo 2^32, well defined since C++20
}

void Decon4(std::int32_t n, std::span<unsigned char, 4> out) {
  const auto value = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

Decision DecideHeader(std::span<const unsigned char> head, std::uint64_t length) {
  if (head.size() > length) head = head.first(static_cast<std::size_t>(length));
  // Every byte the decision could need is here once the window (or the file) is.
  const bool whole = head.size() >= std::min<std::uint64_t>(length, kWindow);

  Decision d;
  // A probe needs four whole bytes; the first match, the lowest even offset, wins.
  std::uint64_t h = kFirstProbe;
  for (; h <= kLastProbe && h + 4 <= head.size(); h += 2) {
    if (std::memcmp(head.data() + h, "data", 4) == 0) break;
  }
  if (h > kLastProbe || h + 4 > head.size()) {
    d.verdict = whole ? Verdict::NoTag : Verdict::NeedMore;
    return d;
  }
  d.h = h;
  if (h + 8 > head.size()) {
    // Whole means the file itself ends here, inside the size field.
    d.verdict = whole ? Verdict::Incomplete : Verdict::NeedMore;
    return d;
  }
  d.oldDsize = static_cast<std::uint32_t>(Assem4(head.subspan(h + 4).first<4>()));
  d.payload = length - (h + 8);
  if (d.payload > std::numeric_limits<std::uint32_t>::max()) {
    d.verdict = Verdict::TooLarge;
  } else {
    d.verdict = d.payload == d.oldDsize ? Verdict::Correct : Verdict::Fix;
  }
  return d;
}

namespace {

// An open descriptor, closed exactly once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // False when the kernel reports an error on close (a delayed write error, say).
  bool close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

// One report line, flushed at once so that a pipe or a log holds it even if the
// run is cut short afterwards. A line without %s names no file.
void Report(const char* format, const char* path) {
  std::printf(format, path);
  std::fflush(stdout);
}

// The report line of every outcome that writes nothing.
const char* ReportLine(Verdict verdict) {
  switch (verdict) {
    case Verdict::Incomplete:
      return "The header in %s is incomplete and cannot be fixed.\n";
    case Verdict::TooLarge:
      return "The data in %s is too large for a wavefile header.\n";
    case Verdict::Correct:
      return "The header in %s appears to be correct.\n";
    default:  // no tag, or (never after a whole window) more to read: nothing is written
      return "Cannot find data block in wave file!\n";
  }
}

// Reads up to `count` bytes at `offset`; a regular file returns fewer only at its end.
// Returns -1 on a read error.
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

}  // namespace

void FIX_SIZE(const char* path) {
  // Non-blocking, so that opening a FIFO cannot hang; only a regular file goes on.
  Fd fd{::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.close();
    Report("File called %s cannot be found.\n", path);
    return;
  }
  auto length = static_cast<std::uint64_t>(st.st_size);

  // One buffer for the whole window, kept between calls (the program has one
  // thread): the first read fills its start, and the rest is read only when the
  // answer is not in the first read.
  static std::array<unsigned char, kWindow> window;
  const auto firstWant = static_cast<std::size_t>(std::min<std::uint64_t>(length, kFirstRead));
  long long got = ReadAt(fd.get(), window.data(), firstWant, 0);
  Decision d;  // NoTag: a read error hides the tag, and nothing is written
  if (got >= 0) {
    if (static_cast<std::size_t>(got) < firstWant) length = static_cast<std::uint64_t>(got);  // shrank since fstat
    d = DecideHeader({window.data(), static_cast<std::size_t>(got)}, length);
  }
  if (d.verdict == Verdict::NeedMore) {
    const auto have = static_cast<std::size_t>(got);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kWindow));
    const long long more = ReadAt(fd.get(), window.data() + have, want - have, have);
    d = Decision{};
    if (more >= 0) {
      got = static_cast<long long>(have) + more;
      if (static_cast<std::size_t>(got) < want) length = static_cast<std::uint64_t>(got);
      d = DecideHeader({window.data(), static_cast<std::size_t>(got)}, length);
    }
  }

  if (d.verdict != Verdict::Fix) {
    fd.close();
    Report(ReportLine(d.verdict), path);
    return;
  }

  std::array<unsigned char, 4> sizeSub2;
  Decon4(static_cast<std::int32_t>(d.payload), sizeSub2);
  const ssize_t written = ::pwrite(fd.get(), sizeSub2.data(), sizeSub2.size(), static_cast<off_t>(d.h + 4));
  // Success means all four bytes went out and close reported no delayed error.
  const bool success = written == static_cast<ssize_t>(sizeSub2.size());
  const bool closed = fd.close();
  Report(success && closed ? "Header was fixed successfully in %s.\n" : "Unable to write data to header in %s.\n",
         path);
}
