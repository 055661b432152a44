// How many workers a run can keep under its limits: each holds descriptors of
// its own, and a worker that meets EMFILE hands its file back to the main
// thread, so a pool that passes the limit would only slow the run down.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wavlen {

// What the main thread may hold at once: a file's look, read and write (3), a
// walk's folders (16) and a log (1). What a worker may hold: a file's look and
// read, or a folder being read (3).
inline constexpr std::uint64_t kMainDescriptors = 3 + 16 + 1;
inline constexpr std::uint64_t kWorkerDescriptors = 3;

// The most of `asked` workers whose descriptors, with the main thread's and the
// `open` ones already open, stay within `limit`: 0 where that is fewer than 2
// (the run then takes one file at a time).
unsigned WorkersWithin(unsigned asked, std::uint64_t limit, std::uint64_t open);

// The same under this run's RLIMIT_NOFILE, with the descriptors open now.
unsigned WorkersWithinDescriptors(unsigned asked);

// How many folder descriptors a walk holds (at most 16, at least 1) so that,
// with those open at the first walk, a file's look, read and write, a log and
// a deeper folder being read stay within RLIMIT_NOFILE: under a tight limit a
// walk opens its deeper folders by their paths beneath the deepest one held,
// more slowly, in place of failing. Found once, at the first call.
std::size_t HeldFoldersWithin(std::uint64_t limit, std::uint64_t open);
std::size_t HeldFoldersWithinDescriptors();

}  // namespace wavlen
