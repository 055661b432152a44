// The walk of a folder for -r: every wave file beneath it, by name, in the
// byte order of the names within each folder, depth first, so that two walks
// of one tree meet the files in the same order.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/file_access.h"
#include "wavlen/folder_readers.h"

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
// holds at most kHeldMost folder descriptors, the walked folder's included,
// and fewer where RLIMIT_NOFILE leaves no room for them: a folder deeper than that is opened beneath the deepest one held by its
// relative path, through no link, read and closed at once. With readers, they
// read the folders ahead of the walk instead, each opened beneath the walked
// folder by its relative path, through no link, and the walk holds the walked
// folder's descriptor alone. Memory holds the sorted names of each folder on
// the current path, and the listings read ahead.
class FolderWalk {
 public:
  static constexpr std::size_t kHeldMost = 16;
  // How many of a folder's subfolders are read ahead of the walk.
  static constexpr std::size_t kAheadMost = 16;

  // `top`: the walked folder, which the files met are taken beneath;
  // `typed`: its name as typed, which the paths begin with; `readers`: where
  // not null and running, the threads that read the folders.
  FolderWalk(std::shared_ptr<const Fd> top, std::string typed, FolderReaders* readers = nullptr);

  // The next item in walk order; false at the end.
  bool Next(WalkItem& item);
  const std::shared_ptr<const Fd>& top() const { return top_; }

 private:
  struct Level {
    std::vector<FolderEntry> entries;  // sorted
    std::size_t next = 0;
    Fd fd;                       // without readers: held for the levels below kHeldMost (the top's is `top_`)
    std::size_t relLength = 0;   // the length of the level's path beneath the top
    std::size_t askNext = 0;     // with readers: the next entry to look at for a folder to ask for
    std::deque<std::pair<std::size_t, std::shared_ptr<Listing>>> asked;  // by entry, in order
  };
  // Opens the folder `rel` (a path beneath the top, whose last component is
  // `name`), or takes its reading, as a new level; errno where that failed.
  int Enter(const std::string& rel, const std::string& name);
  int Read(const std::string& rel, const std::string& name, Level& level, Fd& fd);
  // With readers: asks for the level's next subfolder; false where it has no more.
  bool AskNext(Level& level, const std::string& rel);
  void Push(Level level, const std::string& rel);
  std::string Shown(const std::string& rel) const { return typed_ + rel; }

  std::shared_ptr<const Fd> top_;
  std::string given_;  // the walked folder's name as typed
  std::string typed_;  // the same, ending with a slash
  std::size_t restAt_ = 0;
  int topError_ = 0;   // the walked folder could not be read: its item comes first, and alone
  FolderReaders* readers_ = nullptr;
  std::size_t heldMost_;  // the folder descriptors held: kHeldMost, or fewer under RLIMIT_NOFILE
  std::vector<Level> levels_;
  std::string rel_;               // the current folder's path beneath the top
  std::vector<char> buffer_;      // for the folders' entries as the kernel gives them
};

}  // namespace wavlen
