// Any bytes written as a real file and repaired: the file keeps its length and
// every byte outside one size field (the four after a "data" tag, or the data
// size in ds64), a second repair finds it correct, and a file that was not fixed
// (a correct one included) is not written at all.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "header_repair.h"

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

// Runs FIX_SIZE with standard output caught, and returns its report line.
std::string Repair() {
  std::fflush(stdout);
  Check(::ftruncate(STDOUT_FILENO, 0) == 0 && ::lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
  FIX_SIZE(gPath.c_str());
  return ReadAll(STDOUT_FILENO);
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
    ::unlink((gDir + "/stdout").c_str());
    ::rmdir(gDir.c_str());
  });
  // Reports go to a scratch file that each run reads back.
  const int out = ::open((gDir + "/stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  Check(out >= 0 && ::dup2(out, STDOUT_FILENO) == STDOUT_FILENO);
  ::close(out);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string before(reinterpret_cast<const char*>(data), size);
  {
    const int fd = ::open(gPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Check(fd >= 0 && ::write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size()));
    ::close(fd);
  }
  const std::string first = Repair();
  const int fd = ::open(gPath.c_str(), O_RDONLY);
  const std::string after = ReadAll(fd);
  ::close(fd);
  Check(after.size() == before.size());

  const std::string second = Repair();
  const std::string fixed = "Header was fixed successfully in " + gPath + ".\n";
  if (first == fixed) {
    // The bytes that changed lie within one size field: the four after a "data"
    // tag, or the data size of an RF64 or BW64 file's ds64 chunk (28 to 35).
    std::size_t lo = 0, hi = after.size();
    while (lo < after.size() && after[lo] == before[lo]) ++lo;
    while (hi > lo && after[hi - 1] == before[hi - 1]) --hi;
    Check(lo < hi);
    bool inField = false;
    for (std::size_t start = hi >= 4 ? hi - 4 : 0; start <= lo; ++start) {
      inField = inField || (start >= 4 && before.compare(start - 4, 4, "data") == 0);
    }
    const bool wide = before.compare(0, 4, "RF64") == 0 || before.compare(0, 4, "BW64") == 0;
    inField = inField || (wide && before.size() >= 36 && before.compare(12, 4, "ds64") == 0 && lo >= 28 && hi <= 36);
    Check(inField);
    Check(second == "The header in " + gPath + " appears to be correct.\n");
  } else {
    // Nothing else writes, a file called correct included.
    Check(after == before);
    Check(second == first);
  }
  return 0;
}
