#include "wavlen/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace wavlen {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr std::size_t kBufferBytes = 32768;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EndsWithNoCase(std::string_view name, std::string_view end) {
  if (name.size() < end.size()) return false;
  const std::string_view tail = name.substr(name.size() - end.size());
  return std::equal(tail.begin(), tail.end(), end.begin(), [](char a, char b) { return Lower(a) == b; });
}

}  // namespace

bool WaveFileName(std::string_view name) {
  for (const std::string_view end : {".wav", ".wave", ".bwf", ".rf64", ".bw64"}) {
    if (EndsWithNoCase(name, end)) return true;
  }
  return false;
}

FolderWalk::FolderWalk(std::shared_ptr<const Fd> top, std::string typed)
    : top_(std::move(top)), given_(std::move(typed)), typed_(given_) {
  if (typed_.empty() || typed_.back() != '/') typed_ += '/';
  restAt_ = typed_.size();
  Level first;
  topError_ = List(top_->get(), first.entries);
  if (topError_ == 0) levels_.push_back(std::move(first));
}

std::string FolderWalk::Shown(const std::string& rel) const { return typed_ + rel; }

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
    const Entry& entry = level.entries[level.next++];
    std::string rel = rel_.empty() ? entry.name : rel_ + '/' + entry.name;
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
  const std::size_t depth = levels_.size();  // the new level's
  Fd fd;
  if (depth < kHeldMost) {
    const int parent = depth == 1 ? top_->get() : levels_.back().fd.get();
    fd = Fd{::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW)};
  } else {
    const Level& deepest = levels_[kHeldMost - 1];
    fd = Fd{OpenBeneath(deepest.fd.get(), rel.c_str() + deepest.relLength + 1, kFolderFlags)};
  }
  if (!fd) return errno;
  Level level;
  if (const int error = List(fd.get(), level.entries); error != 0) return error;
  level.relLength = rel.size();
  if (depth < kHeldMost) level.fd = std::move(fd);
  levels_.push_back(std::move(level));
  return 0;
}

// The folder's subfolders and wave files, sorted by name in byte order.
int FolderWalk::List(int fd, std::vector<Entry>& entries) {
  buffer_.resize(kBufferBytes);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer_.data() + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) entries.push_back({std::string(name), true});
      if (type == DT_REG && WaveFileName(name)) entries.push_back({std::string(name), false});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

}  // namespace wavlen
