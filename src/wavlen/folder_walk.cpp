#include "wavlen/folder_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "wavlen/pool_limits.h"

namespace wavlen {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithNoCase(std::string_view name, std::string_view end) {
  if (name.size() < end.size()) return false;
  const std::string_view tail = name.substr(name.size() - end.size());
  return std::equal(tail.begin(), tail.end(), end.begin(), [](char a, char b) { return Lower(a) == b; });
}

std::string Join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + '/' + name; }

bool WantOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

bool LinkAt(int folder, const char* name) {
  struct stat st {};
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

bool WaveFileName(std::string_view name) {
  for (const std::string_view end : {".wav", ".wave", ".bwf", ".rf64", ".bw64"}) {
    if (EndsWithNoCase(name, end)) return true;
  }
  return false;
}

FolderWalk::FolderWalk(std::shared_ptr<const Fd> top, std::string typed, FolderReaders* readers)
    : top_(std::move(top)), given_(std::move(typed)), typed_(given_),
      readers_(readers && readers->Running() ? readers : nullptr), heldMost_(HeldFoldersWithinDescriptors()) {
  if (typed_.empty() || typed_.back() != '/') typed_ += '/';
  restAt_ = typed_.size();
  Level first;
  topError_ = ListFolder(top_->get(), first.entries, buffer_);
  if (topError_ == 0) Push(std::move(first), "");
}

void FolderWalk::Push(Level level, const std::string& rel) {
  level.relLength = rel.size();
  levels_.push_back(std::move(level));
  if (!readers_) return;
  for (std::size_t i = 0; i < kAheadMost && AskNext(levels_.back(), rel); ++i) {
  }
}

bool FolderWalk::AskNext(Level& level, const std::string& rel) {
  while (level.askNext < level.entries.size() && !level.entries[level.askNext].folder) ++level.askNext;
  if (level.askNext == level.entries.size()) return false;
  const std::size_t at = level.askNext++;
  level.asked.emplace_back(at, readers_->Ask(top_, Join(rel, level.entries[at].name)));
  return true;
}

bool FolderWalk::Next(WalkItem& item) {
  if (topError_ != 0) {
    item.path = given_;
    item.restAt = 0;
    item.error = topError_;
    topError_ = 0;
    return true;
  }
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.next == level.entries.size()) {
      levels_.pop_back();
      if (!levels_.empty()) rel_.resize(levels_.back().relLength);
      continue;
    }
    const FolderEntry& entry = level.entries[level.next++];
    std::string rel = Join(rel_, entry.name);
    if (!entry.folder) {
      item.path = Shown(rel);
      item.restAt = restAt_;
      item.error = 0;
      return true;
    }
    if (const int error = Enter(rel, entry.name); error != 0) {
      item.path = Shown(rel);
      item.restAt = 0;
      item.error = error;
      return true;
    }
    rel_ = std::move(rel);
  }
  return false;
}

int FolderWalk::Enter(const std::string& rel, const std::string& name) {
  Level level;
  Fd fd;
  if (const int error = Read(rel, name, level, fd); error != 0) return error;
  if (levels_.size() < heldMost_) level.fd = std::move(fd);
  Push(std::move(level), rel);
  return 0;
}

// The folder's reading: from the readers, which were asked for it in order,
// or read here, beneath the folder above it (or the deepest one held).
int FolderWalk::Read(const std::string& rel, const std::string& name, Level& level, Fd& fd) {
  Level& parent = levels_.back();
  if (readers_ && !parent.asked.empty() && parent.asked.front().first + 1 == parent.next) {
    const std::shared_ptr<Listing> listing = std::move(parent.asked.front().second);
    parent.asked.pop_front();
    AskNext(parent, rel_);
    readers_->Wait(*listing);
    // A reader that wanted descriptors or memory hands the folder back: it is
    // read here, as one file at a time reads it.
    if (!WantOfResources(listing->error)) {
      level.entries = std::move(listing->entries);
      return listing->error;
    }
  }
  const std::size_t depth = levels_.size();  // the new level's
  // A folder whose path beneath the walked folder is too long for one name is
  // opened by it, as the readers open every folder and as the walk's files
  // are looked at: its line at -j 1 is that of -j N.
  if (readers_ || rel.size() >= PATH_MAX) {
    fd = Fd{OpenBeneath(top_->get(), rel.c_str(), kFolderFlags)};
  } else if (depth < heldMost_) {
    const int above = depth == 1 ? top_->get() : parent.fd.get();
    fd = Fd{::openat(above, name.c_str(), kFolderFlags | O_NOFOLLOW)};
    // A folder swapped for a link since it was listed: the words of openat2's
    // refusal, which the readers and the deeper folders meet.
    if (!fd && errno == ENOTDIR && LinkAt(above, name.c_str())) errno = ELOOP;
  } else {
    // The deepest level held; the first level's folder is the top itself.
    const Level& deepest = levels_[heldMost_ - 1];
    const int base = heldMost_ == 1 ? top_->get() : deepest.fd.get();
    const char* beneath = heldMost_ == 1 ? rel.c_str() : rel.c_str() + deepest.relLength + 1;
    fd = Fd{OpenBeneath(base, beneath, kFolderFlags)};
  }
  if (!fd) return errno;
  const int error = ListFolder(fd.get(), level.entries, buffer_);
  if (readers_ || depth >= heldMost_) fd.close();
  return error;
}

}  // namespace wavlen
