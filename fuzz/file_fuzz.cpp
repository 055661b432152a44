// Any bytes written as a real file and repaired: the file keeps its length and
// every byte outside the header fields that hold sizes, only a WAVE file is
// ever written, a second repair finds it correct, and a file that was not fixed
// (a correct one included) is not written at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/header_repair.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string gDir;
std::string gPath;

std::string ReadAll(int fd) {
  std::string bytes;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
  return bytes;
}

// Runs FIX_SIZE on the file, through the real file system.
Result Repair() {
  static DiskShell shell;
  return FIX_SIZE(shell, WaveTarget{gPath.c_str()}).result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = (std::filesystem::temp_directory_path() / "wavlen-fuzz-XXXXXX").string();
  Check(::mkdtemp(dir.data()) != nullptr);
  gDir = dir;
  gPath = gDir + "/f.wav";
  // libFuzzer may end without running this; fuzz/run points TMPDIR into the build.
  std::atexit([] {
    ::unlink(gPath.c_str());
    ::rmdir(gDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  {
    const int fd = ::open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(fd >= 0 && ::write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size()));
    ::close(fd);
  }
  const Result first = Repair();
  const int fd = ::open(gPath.c_str(), O_RDONLY);
  const std::string after = ReadAll(fd);
  ::close(fd);
  Check(after.size() == before.size());

  const Result second = Repair();
  const bool wave = before.size() >= 12 && before.compare(8, 4, "WAVE") == 0 &&
                    (before.compare(0, 4, "RIFF") == 0 || before.compare(0, 4, "RIFX") == 0 ||
                     before.compare(0, 4, "RF64") == 0 || before.compare(0, 4, "BW64") == 0);
  if (first == Result::Fixed) {
    Check(wave);
    // Every byte that changed lies in a header field that holds a size: the
    // RIFF size, the four after a "data" tag, the body of ds64, or (an upgrade
    // to RF64) the form and the ID at 12.
    for (std::size_t at = 0; at < after.size(); ++at) {
      if (after[at] == before[at]) continue;
      bool inField = at < 8 || (at >= 12 && at < 16) || (at >= 20 && at < 48);
      for (std::size_t start = at >= 3 ? at - 3 : 0; start <= at && !inField; ++start) {
        inField = start >= 4 && before.compare(start - 4, 4, "data") == 0;
      }
      Check(inField);
    }
    Check(second == Result::Correct);
  } else {
    // Nothing else writes, a file called correct included.
    Check(after == before);
    Check(second == first);
  }
  return 0;
}
