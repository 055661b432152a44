/*
 * Filters a name in one pass over its bytes, copying whatever is not a control character,
 * malformed UTF-8 included.
 */
#include "terminal_text.h"

std::string Shown(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      shown += '?';
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      shown += '?';
      // Skips the second byte, so C2 9B gives one `?`.
      ++i;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}
