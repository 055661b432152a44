#include "wavlen/pool_limits.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>

namespace wavlen {

namespace {

// The descriptors open below `limit` (counted up to 65536 of them): poll()
// marks each number that is not open POLLNVAL, 1024 numbers a call.
std::uint64_t OpenBelow(std::uint64_t limit) {
  constexpr std::uint64_t kCounted = 65536;
  std::array<pollfd, 1024> fds{};
  std::uint64_t open = 0;
  for (std::uint64_t first = 0; first < std::min(limit, kCounted); first += fds.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(fds.size(), std::min(limit, kCounted) - first);
    for (std::uint64_t i = 0; i < n; ++i) fds[i] = {static_cast<int>(first + i), 0, 0};
    if (::poll(fds.data(), static_cast<nfds_t>(n), 0) < 0) return limit;  // not known: none to spare
    for (std::uint64_t i = 0; i < n; ++i) open += (fds[i].revents & POLLNVAL) == 0;
  }
  return open;
}

}  // namespace

unsigned WorkersWithin(unsigned asked, std::uint64_t limit, std::uint64_t open) {
  const std::uint64_t spare = limit > open + kMainDescriptors ? limit - open - kMainDescriptors : 0;
  const std::uint64_t workers = std::min<std::uint64_t>(asked, spare / kWorkerDescriptors);
  return workers < 2 ? 0 : static_cast<unsigned>(workers);
}

unsigned WorkersWithinDescriptors(unsigned asked) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return asked;
  if (rl.rlim_cur == RLIM_INFINITY) return asked;
  return WorkersWithin(asked, rl.rlim_cur, OpenBelow(rl.rlim_cur));
}

std::size_t HeldFoldersWithin(std::uint64_t limit, std::uint64_t open) {
  constexpr std::uint64_t kBeside = 3 + 1 + 1;  // a file's look, read and write; a log; a deeper folder
  constexpr std::uint64_t kMost = kMainDescriptors - 3 - 1;
  const std::uint64_t spare = limit > open + kBeside ? limit - open - kBeside : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(spare, 1, kMost));
}

std::size_t HeldFoldersWithinDescriptors() {
  static const std::size_t held = [] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return HeldFoldersWithin(~0ULL, 0);
    return HeldFoldersWithin(rl.rlim_cur, OpenBelow(rl.rlim_cur));
  }();
  return held;
}

}  // namespace wavlen
