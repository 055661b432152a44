// How a name is shown on a terminal.
#pragma once

#include <string>
#include <string_view>

// `name` with each control character (0x00 to 0x1F, 0x7F, and the C1 controls
// 0x80 to 0x9F as UTF-8 writes them, C2 80 to C2 9F) as one `?`, so that a name
// cannot move the cursor or erase lines.
std::string Shown(std::string_view name);
