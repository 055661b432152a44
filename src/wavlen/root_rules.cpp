/*
 * Judges names by their text alone, then helps explain a failed open. UnderRootRules turns a name
 * into a path relative to the working folder or a refusal; ThroughLink asks the file system
 * whether a link lies on such a path. An empty result from WorkingPath, given to UnderRootRules,
 * makes it refuse absolute names.
 */
#include "wavlen/root_rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace wavlen {

namespace {

// The next component of `path` from `at` on, skipping slashes; `at` moves past it.
std::string_view NextComponent(std::string_view path, std::size_t& at) {
  while (at < path.size() && path[at] == '/') ++at;
  // With no further slash, find gives npos and the part runs to the end.
  const std::size_t end = std::min(path.find('/', at), path.size());
  const std::string_view part = path.substr(at, end - at);
  at = end;
  return part;
}

bool HasDotDot(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    // Whole components only: "a..b" passes.
    if (NextComponent(name, at) == "..") return true;
  }
  return false;
}

// Where the rest of the absolute `name` begins, past the components of
// `folder`; npos where they differ. "." components of the name are skipped.
std::size_t PastFolder(std::string_view name, std::string_view folder) {
  std::size_t at = 0;
  std::size_t folderAt = 0;
  for (;;) {
    const std::string_view want = NextComponent(folder, folderAt);
    // The folder is used up. For "/srv/./a/b" and "/srv/a" this returns 8, just before "/b";
    // "/srv/ab" differs at its second component.
    if (want.empty()) return at;
    std::string_view got;
    do {
      got = NextComponent(name, at);
    } while (got == ".");
    if (got != want) return std::string_view::npos;
  }
}

}  // namespace

Beneath UnderRootRules(std::string_view name, std::string_view workingPath) {
  Beneath b;
  if (name.starts_with('/')) {
    const std::size_t at = workingPath.empty() ? std::string_view::npos : PastFolder(name, workingPath);
    if (at == std::string_view::npos) {
      b.refusal = Refusal::RootAbsolute;
      return b;
    }
    name.remove_prefix(at);
    while (name.starts_with('/')) name.remove_prefix(1);
    // The name was the working folder itself.
    if (name.empty()) name = ".";
  }
  if (HasDotDot(name)) {
    b.refusal = Refusal::RootDotDot;
    return b;
  }
  b.rest.assign(name);
  return b;
}

bool ThroughLink(int error, int folder, const std::string& rest) {
  if (error == ELOOP || error == EXDEV) return true;
  // Success and ENOTDIR do not rule out a link, so the path is looked at below.
  if (error != 0 && error != ENOTDIR) return false;
  // For "a/b/c" tests "a", "a/b" and "a/b/c", since AT_SYMLINK_NOFOLLOW spares only the last
  // component.
  for (std::size_t at = rest.find('/');; at = rest.find('/', at + 1)) {
    const std::string part = rest.substr(0, at);
    struct stat st {};
    if (!part.empty() && ::fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return true;
    }
    if (at == std::string::npos) return false;
  }
}

std::string WorkingPath() {
  char path[PATH_MAX];
  // On Linux a folder outside the current root can come back without a leading slash.
  if (::getcwd(path, sizeof path) == nullptr || path[0] != '/') return {};
  return path;
}

}  // namespace wavlen
