// Prints the decision made on each input of the decide_fuzz corpus format, and
// on every shorter cut and a few longer lengths of it: a refactor of the
// decision must leave this output unchanged, byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/header_decision.h"

namespace {

void Dump(const std::string& name, std::span<const unsigned char> head, std::uint64_t length) {
  if (head.size() > length) head = head.first(static_cast<std::size_t>(length));
  const Decision d = DecideHeader(head, length);
  std::printf("%s len=%llu v=%d h=%llu old=%llu pay=%llu frame=%u", name.c_str(),
              static_cast<unsigned long long>(length), static_cast<int>(d.verdict),
              static_cast<unsigned long long>(d.h), static_cast<unsigned long long>(d.oldDsize),
              static_cast<unsigned long long>(d.payload), d.frame);
  for (const FieldWrite& w : d.Writes()) {
    std::printf(" %llu:", static_cast<unsigned long long>(w.offset));
    for (const unsigned char c : w.Bytes()) std::printf("%02x", c);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) inputs.push_back(e.path());
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 10) continue;
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = length << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    const std::span head(reinterpret_cast<const unsigned char*>(bytes.data()) + 10, bytes.size() - 10);
    const std::string name = path.filename().string();
    Dump(name, head, length);
    // Every cut of the bytes held, and lengths past them.
    for (std::uint64_t cut = 0; cut < std::min<std::uint64_t>(length, head.size()); ++cut) Dump(name, head, cut);
    for (const std::uint64_t more : {1ULL, 2ULL, 3ULL, 7ULL, 8ULL, 9ULL, 100ULL, 65536ULL, 1ULL << 32}) {
      Dump(name, head, head.size() + more);
    }
  }
  return 0;
}
