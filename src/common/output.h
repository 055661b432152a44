// Whole lines to standard output and standard error, shared by both commands.
#pragma once

#include <string_view>

// Whether standard output can take lines: open, and for writing (not only for
// reading, nor as a path). Asked first, before anything is opened: where it is
// closed, the next open would take its number.
bool StandardOutputTakesLines();

// Writes all of `text` to descriptor `fd`, waiting where it is full for now;
// false where it cannot be written.
bool WriteWhole(int fd, std::string_view text);
