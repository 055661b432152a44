// The reading of folders for a walk: the entries a walk takes from a folder,
// sorted, and with -j threads that read the folders a walk is about to enter
// while it checks the files before them (a share's folder listings cost round
// trips too).
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/file_access.h"

namespace wavlen {

// An entry a walk takes: a folder, or a regular file with a wave file's name.
struct FolderEntry {
  std::string name;
  bool folder = false;
};

// Reads the folder open at `fd` into `entries`, sorted by name in byte order:
// its subfolders and its regular files with a wave file's name, not links,
// FIFOs, devices or sockets. `buffer` is the room for the kernel's entries.
// Returns 0, or the errno of the read that failed.
int ListFolder(int fd, std::vector<FolderEntry>& entries, std::vector<char>& buffer);

// A folder asked for, and what its reading found.
struct Listing {
  std::shared_ptr<const Fd> top;  // the walked folder, which `rel` is taken beneath
  std::string rel;  // the folder's path beneath it
  std::vector<FolderEntry> entries;
  int error = 0;
  bool done = false;  // under the readers' mutex
};

// Threads that read the folders asked for, the earliest asked first. Each opens
// a folder beneath the walked folder by its relative path, through no link,
// reads it and closes it: a reader holds one descriptor at a time.
class FolderReaders {
 public:
  // Starts up to `threads` threads, with every signal blocked in them.
  explicit FolderReaders(unsigned threads);
  ~FolderReaders();
  FolderReaders(const FolderReaders&) = delete;
  FolderReaders& operator=(const FolderReaders&) = delete;

  // Whether any thread started: otherwise the walk reads each folder itself.
  bool Running() const { return !threads_.empty(); }
  // Asks for the folder `rel` beneath `top`.
  std::shared_ptr<Listing> Ask(std::shared_ptr<const Fd> top, std::string rel);
  // Waits until `listing` is read.
  void Wait(const Listing& listing);

 private:
  static void* ThreadMain(void* readers);
  void ReaderLoop();

  std::vector<pthread_t> threads_;
  std::mutex mutex_;
  std::condition_variable askedCv_;
  std::condition_variable doneCv_;
  std::deque<std::shared_ptr<Listing>> queue_;  // under the mutex
  bool stop_ = false;                           // under the mutex
};

}  // namespace wavlen
