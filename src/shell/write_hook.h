// What a run may do around the writes to a file: a change log records them
// before the first is made, and says afterwards what came of them. The repair
// calls it through the file's shell; a shell without one writes as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/write_fields.h"

class FileShell;

class WriteHook {
 public:
  virtual ~WriteHook() = default;
  // Called once the file is open for writing and the stop signals are held,
  // before its first write. `path` is the file's name as the run was given
  // it, and `fields` the fields the writes cover, named, in the order
  // written, with their old and new bytes. False, with errno set, keeps every
  // write from being made.
  virtual bool BeforeWrites(FileShell& shell, std::string_view path, std::span<const WrittenField> fields) = 0;
  // Called after the writes and the close (or the first that failed), while
  // the stop signals are still held: `made` writes were made, and `error` is
  // the errno of the call that failed, or 0 where all went well. It must not
  // allocate: nothing is allocated between a file's first write and its line.
  virtual void AfterWrites(std::size_t made, int error) = 0;
};
