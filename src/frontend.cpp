#include "frontend.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "file_access.h"
#include "header_repair.h"
#include "report.h"
#include "stop_signals.h"

namespace {

constexpr std::string_view kUsage =
    "\n"
    "Wavlen 1.01 by Orvatek\n"
    "\n"
    "This program will fix a wavefile header that indicates an incorrect file length.\n"
    "\n"
    "If you enter a single wavefile as the command line argument, one file will be checked/fixed.\n"
    "\n"
    "Example:\n"
    "wavlen_32bit guitar.wav\n"
    "\n"
    "If you enter 2 command line arguments:\n"
    "\n"
    "Argument 1 is a text file containing a list of wavefiles (512 max), each on a new line.\n"
    "Argument 2 is the directory of the wavefiles.  Include the slash.\n"
    "\n"
    "Example:\n"
    "wavlen_32bit mylist.txt WaveFiles/\n"
    "\n";

[[noreturn]] void ListMissing(const char* listPath) {
  Report("List called %s does not exist\n", listPath);
  std::exit(1);
}

// The folders a batch under the root rules takes the list's names beneath. The person who
// runs the program typed the directory argument, so links in it are followed; the
// names come from a list that others may have had a hand in, so from the
// directory argument's last slash on, the path goes through no link and never
// out of its folder.
class Folders {
 public:
  explicit Folders(std::string_view dir) : prefixLen_(dir.rfind('/') + 1) {}  // npos + 1 is 0

  // Where the joined path `fullpath` is taken: a folder descriptor, or -1 when
  // the folder cannot be opened, and the rest of the path beneath it.
  WaveTarget Beneath(const std::string& fullpath) {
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

 private:
  std::size_t prefixLen_;
  std::optional<Fd> prefix_;  // the directory argument up to its last slash, or the current folder
  std::optional<Fd> top_;     // the root folder
};

void RunBatch(const char* listPath, const char* dir) {
  std::vector<std::string> listnames;
  const int count = ReadList(listnames, listPath, MAXFILES);
  Report("Read a list containing %s files\n", std::to_string(count).c_str());
  if (count < 1) std::exit(1);

  // What holds for the whole run is found out before the first file. A run that
  // may write files it does not own keeps to the root rules; where the kernel
  // lets users hard-link files they may not write into the folder, such a run
  // writes nothing, since no look can tell a planted link from the file itself.
  PrepareFileAccess();
  const bool rootRules = OverridesPermissions();
  const bool mayWrite = !rootRules || HardLinksProtected();
  CatchStopSignals();

  Folders folders(dir);
  // The directory text and the entry are joined as they stand: the directory
  // brings its own slash, and nothing is trimmed.
  std::string fullpath;
  for (const std::string& entry : listnames) {
    fullpath.assign(dir).append(entry);
    if (entry.size() >= NAMELEN) {  // cut short, or too long to open anyway
      Report("File called %s cannot be found.\n", fullpath.c_str());
      continue;
    }
    WaveTarget target{fullpath.c_str()};
    if (rootRules) {
      target = folders.Beneath(fullpath);
      if (target.folder < 0) {
        Report("File called %s cannot be found.\n", fullpath.c_str());
        continue;
      }
    }
    target.mayWrite = mayWrite;
    FIX_SIZE(target);
  }
  ReleaseStopSignals();
}

}  // namespace

bool TakeListText(std::vector<std::string>& table, std::string& partial, std::string_view text,
                  std::size_t maxEntries, std::size_t maxBytes) {
  constexpr std::string_view kEnds("\n\0", 2);
  while (table.size() < maxEntries) {
    const std::size_t cut = text.find_first_of(kEnds);
    // Past maxBytes the entry is only skipped: memory stays bounded however long it runs.
    const std::size_t room = maxBytes - std::min(partial.size(), maxBytes);
    partial.append(text.substr(0, std::min(cut, room)));
    if (cut == std::string_view::npos) return false;
    if (!partial.empty()) {
      table.push_back(std::move(partial));
      partial.clear();
    }
    if (text[cut] == '\0') return true;
    text.remove_prefix(cut + 1);
  }
  return true;
}

void EndListText(std::vector<std::string>& table, std::string& partial, std::size_t maxEntries) {
  if (!partial.empty() && table.size() < maxEntries) table.push_back(std::move(partial));
  partial.clear();
}

int ReadList(std::vector<std::string>& table, const char* listPath, int maxEntries) {
  table.clear();
  const int fd = ::open(listPath, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) ListMissing(listPath);
  const auto limit = static_cast<std::size_t>(std::max(maxEntries, 0));

  // Plain reads, which return what a pipe holds so far: reading stops as soon as
  // the list is complete, without waiting for a buffer to fill.
  std::string partial;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ListMissing(listPath);  // a directory or a read error: not readable to its end
    if (n == 0) {
      EndListText(table, partial, limit);
      break;
    }
    if (TakeListText(table, partial, {buf.data(), static_cast<std::size_t>(n)}, limit, NAMELEN)) break;
  }
  ::close(fd);
  return static_cast<int>(table.size());
}

int RunCommandLine(int argc, const char* const* argv) {
  switch (argc) {
    case 1:
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 1;
    case 2:
      PrepareFileAccess();
      CatchStopSignals();
      FIX_SIZE(argv[1]);
      ReleaseStopSignals();
      return 0;
    case 3:
      RunBatch(argv[1], argv[2]);
      return 0;
    default:  // no program name at all, or more than two arguments
      return 0;
  }
}
