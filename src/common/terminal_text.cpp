/*
 * Replaces control characters in a name by question marks and passes the other bytes through.
 * Shown asks WellFormedLength at each position and takes either the whole sequence or, on 0, one
 * byte.
 */
#include "common/terminal_text.h"

// Reads the first byte at once, so `text` must not be empty.
std::size_t WellFormedLength(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Narrower second bytes keep out overlong forms (E0 80 80), surrogates (ED A0 80) and values
    // above U+10FFFF (F4 90 80 80).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  }
  return length;
}

std::string Shown(std::string_view name) {
  std::string shown;
  shown.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const std::size_t sequence = WellFormedLength(name.substr(i));
    if (sequence > 0) {
      const bool c1 = c == 0xC2 && static_cast<unsigned char>(name[i + 1]) <= 0x9F;
      if (c1) {
        shown += '?';
      } else {
        shown.append(name.substr(i, sequence));
      }
      i += sequence;
      continue;
    }
    // ASCII lands here too, as WellFormedLength gives 0 for it; a stray E9 is kept as it is.
    shown += c < 0x20 || (c >= 0x7F && c <= 0x9F) ? '?' : static_cast<char>(c);
    ++i;
  }
  return shown;
}

