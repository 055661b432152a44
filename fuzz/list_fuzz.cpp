// Any list text, cut anywhere by the reader's buffer: the entries are the text's
// lines up to the first zero byte, blank ones (empty, or a carriage return alone)
// left out, at most 512, in order, each cut to the width the reader keeps; once
// 512 are taken, what is left starts right after the last one's line feed, or at
// the zero byte.
// Input: one byte that places the cut, one byte that gives the width kept of an
// entry (0 or 1 for NAMELEN, the reader's own), then the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wavlen_32bit/frontend.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = text.size() * data[0] / 255;
  const std::size_t width = data[1] > 1 ? data[1] : NAMELEN;

  std::vector<std::string> table;
  std::string partial;
  std::string_view left;
  const char* leftFrom = nullptr;  // where the text left starts, in `text`
  if (TakeListText(table, partial, text.substr(0, cut), MAXFILES, width, &left)) {
    leftFrom = left.data();
    Check(left.data() + left.size() == text.data() + cut);
  } else if (TakeListText(table, partial, text.substr(cut), MAXFILES, width, &left)) {
    leftFrom = left.data();
    Check(left.data() + left.size() == text.data() + text.size());
  } else {
    EndListText(table, partial, MAXFILES);
  }

  Check(table.size() <= MAXFILES);
  const std::string_view beforeZero = text.substr(0, text.find('\0'));
  std::string rejoined;
  for (const auto& entry : table) {
    Check(!entry.empty() && entry.size() <= width);
    Check(entry.find('\n') == std::string::npos && entry.find('\0') == std::string::npos);
    rejoined += entry + '\n';
  }
  // The text's own entries, cut and rejoined the same way.
  std::string expected;
  std::size_t count = 0;
  std::size_t after = 0;  // past the last entry's line feed
  for (std::size_t at = 0; at < beforeZero.size() && count < MAXFILES;) {
    std::size_t end = beforeZero.find('\n', at);
    if (end == std::string_view::npos) end = beforeZero.size();
    const std::string_view line = beforeZero.substr(at, end - at);
    if (!line.empty() && line != "\r") {
      expected.append(line.substr(0, width)) += '\n';
      ++count;
    }
    at = end + 1;
    after = std::min(at, beforeZero.size());
  }
  Check(rejoined == expected);
  // Complete with 512 entries: what is left follows the 512th line feed.
  if (leftFrom && count == MAXFILES && after < beforeZero.size()) Check(leftFrom == text.data() + after);
  // Complete before that: a zero byte, where what is left starts.
  if (leftFrom && count < MAXFILES) Check(beforeZero.size() < text.size() && leftFrom == text.data() + beforeZero.size());
  return 0;
}
