// Report lines on standard output.
#pragma once

// Once per run, before the first line: gives standard output its buffer.
void PrepareReports();

// Prints one report line (a line without %s names no file) and flushes it at
// once, so that a pipe or a log holds it even if the run is cut short afterwards.
// A line that cannot be written (standard output on a full disk, say) ends the
// process at once with status 1, before another file is opened: files are never
// changed without a record. A stop signal that came meanwhile ends the process
// once the line is out. Nothing goes to standard error.
void Report(const char* format, const char* path);
