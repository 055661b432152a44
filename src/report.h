// Report lines on standard output.
#pragma once

// Prints one report line (a line without %s names no file) and flushes it at
// once, so that a pipe or a log holds it even if the run is cut short afterwards.
void Report(const char* format, const char* path);
