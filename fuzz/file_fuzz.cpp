// Any bytes written as a real file and repaired: the file keeps its length and
// every byte outside the size field after the tag, and a second repair finds it
// correct (or says the same as the first, when the first changed nothing).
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
    // Only the four bytes after the first even-offset tag may differ.
    std::size_t h = 2;
    while (h + 4 <= before.size() && before.compare(h, 4, "data") != 0) h += 2;
    Check(h <= 131072 && h + 8 <= before.size());
    Check(after.compare(0, h + 4, before, 0, h + 4) == 0);
    Check(after.compare(h + 8, std::string::npos, before, h + 8, std::string::npos) == 0);
    Check(after.compare(h + 4, 4, before, h + 4, 4) != 0);
    Check(second == "The header in " + gPath + " appears to be correct.\n");
  } else {
    Check(after == before);
    Check(second == first);
  }
  return 0;
}
