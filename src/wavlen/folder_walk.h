// The walk of a folder for -r: every wave file beneath it, by name, in the
// byte order of the names within each folder, depth first, so that two walks
// of one tree meet the files in the same order.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/file_access.h"

namespace wavlen {

// Whether a file met in a walk is taken: its name ends in .wav, .wave, .bwf,
// .rf64 or .bw64, in any case.
bool WaveFileName(std::string_view name);

// One thing a walk met: a file to check, or a folder that could not be read.
struct WalkItem {
  std::string path;        // the folder as typed, a slash, and the path beneath it
  std::size_t restAt = 0;  // where in `path` the part beneath the walked folder begins
  int error = 0;           // not 0: the folder at `path` could not be opened or read (errno)
};

// A walk of one folder, opened by the caller (for reading, as a folder). Each
// folder beneath is opened beneath the one above it without following a link;
// links, FIFOs, devices and sockets are passed over and never opened. The walk
// holds at most kHeldMost folder descriptors, the walked folder's included: a
// folder deeper than that is opened beneath the deepest one held by its
// relative path, through no link, listed and closed at once. Memory holds the
// sorted names of each folder on the current path.
class FolderWalk {
 public:
  static constexpr std::size_t kHeldMost = 16;

  // `top`: the walked folder, which the files met are taken beneath;
  // `typed`: its name as typed, which the paths begin with.
  FolderWalk(std::shared_ptr<const Fd> top, std::string typed);

  // The next item in walk order; false at the end.
  bool Next(WalkItem& item);
  const std::shared_ptr<const Fd>& top() const { return top_; }

 private:
  struct Entry {
    std::string name;
    bool folder = false;
  };
  struct Level {
    std::vector<Entry> entries;  // sorted
    std::size_t next = 0;
    Fd fd;                       // held for the levels below kHeldMost (the top's is `top_`)
    std::size_t relLength = 0;   // the length of the level's path beneath the top
  };
  // Opens the folder `rel` (a path beneath the top, whose last component is
  // `name`) and lists it as a new level; errno where that failed.
  int Enter(const std::string& rel, const std::string& name);
  int List(int fd, std::vector<Entry>& entries);
  std::string Shown(const std::string& rel) const;

  std::shared_ptr<const Fd> top_;
  std::string given_;  // the walked folder's name as typed
  std::string typed_;  // the same, ending with a slash
  std::size_t restAt_ = 0;
  int topError_ = 0;   // the walked folder could not be read: its item comes first, and alone
  std::vector<Level> levels_;
  std::string rel_;               // the current folder's path beneath the top
  std::vector<char> buffer_;      // for the folders' entries as the kernel gives them
};

}  // namespace wavlen
