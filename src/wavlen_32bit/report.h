// Report lines on standard output, and the few lines on standard error.
#pragma once

#include <string_view>

#include "common/output.h"

// Once per run, before the first line: asks whether standard output is a terminal.
void PrepareReports();

// Prints one report line (a line without %s names no file) at once, so that a
// pipe or a log holds it even if the run is cut short afterwards.
// A line that cannot be written (standard output on a full disk, say) ends the
// process at once with status 1, before another file is opened: files are never
// changed without a record.
//
// On a terminal, the name is shown with each control character as one `?`, so
// that a name cannot move the cursor or erase lines: 0x00 to 0x1F, 0x7F, the C1
// controls as UTF-8 writes them (C2 80 to C2 9F), and a byte 0x80 to 0x9F that
// is no continuation byte of a well-formed UTF-8 sequence (a raw 0x9B is the
// 8-bit CSI). To a file or a pipe every byte goes out as it is.
void Report(const char* format, const char* path);

// Every outcome of a file goes to standard output. Standard error gets the few
// lines below, each `wavlen_32bit: NAME: ...` with the name as given (control
// characters shown as `?` where standard error is a terminal); where there is no
// standard error, or its reader has gone, nothing is said, and the run goes on as
// it would. None of them changes standard output.
//
// That a list held names past the `taken` that a batch checks, so that a script
// that reads only the report lines and the status is not misled, while a person
// sees it; the status stays as it is.
void ReportNamesLeftOver(const char* listPath, int taken);
// That a list is UTF-16 text; the run then ends with status 1.
void ReportUtf16List(const char* listPath);
// That a directory argument does not end in a slash, so that each name is put
// right after its last character; the run goes on.
void ReportNoTrailingSlash(const char* dir);
