// How a name is shown on a terminal, and what counts as well-formed UTF-8.
#pragma once

#include <string>
#include <string_view>

// `name` with each control character as one `?`, so that a name cannot move
// the cursor or erase lines: 0x00 to 0x1F, 0x7F, the C1 controls as UTF-8 writes
// them (C2 80 to C2 9F), and a raw byte 0x80 to 0x9F that continues no
// well-formed UTF-8 sequence (a terminal may take 0x9B as CSI).
std::string Shown(std::string_view name);

// The length of the well-formed UTF-8 sequence (as the Unicode Standard's
// Table 3-7 bounds each byte) that starts `text`, or 0 where none starts there.
std::size_t WellFormedLength(std::string_view text);
