#include "common/batch_folders.h"

#include <fcntl.h>

WaveTarget Folders::Beneath(const std::string& fullpath) {
  // Without a slash in the directory argument the folder is the current one,
  // or / for an absolute name joined to an empty directory argument.
  const bool top = prefixLen_ == 0 && fullpath.starts_with('/');
  std::optional<Fd>& folder = top ? top_ : prefix_;
  if (!folder) {
    const std::string text = prefixLen_ ? fullpath.substr(0, prefixLen_) : top ? "/" : ".";
    folder.emplace(::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  // The joined text dir/ + /x names dir/x: the rest starts past its slashes.
  const char* rest = fullpath.c_str() + prefixLen_;
  while (*rest == '/') ++rest;
  return WaveTarget{fullpath.c_str(), folder->get(), rest};
}

std::string_view WithoutWindowsMarks(std::string_view entry, bool first) {
  const std::size_t size = entry.size();
  if (entry.ends_with('\r')) entry.remove_suffix(1);
  if (first && entry.starts_with("\xEF\xBB\xBF")) entry.remove_prefix(3);
  return entry.size() == size ? std::string_view{} : entry;
}
