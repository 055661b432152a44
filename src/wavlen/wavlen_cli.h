// wavlen's front end: the options, the names from the command line or a list,
// and a line for each file on standard output (or, for a file in trouble, on
// standard error), with an exit status as cmp and diff give it.
#pragma once

#include <functional>
#include <string>

#include "shell/file_shell.h"
#include "shell/header_repair.h"
#include "wavlen/wavlen_text.h"

namespace wavlen {

// What holds for the whole run, settled before the first file and only read
// after it: each file's check depends on nothing else but its name and the shell
// it is given.
struct RunRules {
  bool check = false;        // --check: nothing is opened for writing
  bool secondLook = false;   // names from a list in line mode: a name not found is looked at again without CR and BOM
  bool rootRules = false;    // names from a list are opened beneath the working folder and never leave it
  int workingFolder = -1;    // under the root rules: the working folder, opened once
  std::string workingPath;   // under the root rules: its path, as the kernel gives it
  Writing listWriting = Writing::Allowed;  // for names from a list: Withheld where hard links are not protected
  Writing walkWriting = Writing::Allowed;  // for files met in a walk: the same
  // A worker's: nothing is opened for writing, and a file that the run would
  // write is marked toWrite in its report instead.
  bool lookOnly = false;
  // --log: called around the writes to each file, on the main thread's shell.
  WriteHook* writeHook = nullptr;
};

// Called where a file is to be written, before it is opened for writing, with
// the report it gets once its writes are made: the lines it may get are built
// here, as nothing is allocated from its first write to its line.
using BeforeWrites = std::function<void(const FileReport& fixed)>;

// Checks one name through `shell` and says what came of it. A name from a list
// (`fromList`) keeps to the rules for lists: an invalid name is refused, the
// root rules hold where they apply, and a name from Windows is looked at again.
// A file written since its first write (report.held) gets a report built
// without allocating, whose lines `beforeWrites` prepared.
FileReport CheckName(FileShell& shell, const RunRules& rules, const NameStream::Name& name, bool fromList,
                     const BeforeWrites& beforeWrites = nullptr);

// The program: returns the exit status.
int Run(int argc, char** argv);

}  // namespace wavlen
