/*
 * Lists folders, either in the calling thread through ListFolder or ahead of need on reader
 * threads. Ask queues a shared Listing; a reader takes it from the front, reads the folder with
 * the mutex released, then stores the result and marks it done, which ends Wait. One mutex guards
 * the queue, the stop flag and the handing over of results.
 */
#include "wavlen/folder_readers.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "shell/file_access.h"
#include "wavlen/folder_walk.h"

namespace wavlen {

namespace {
constexpr std::size_t kBufferBytes = 32768;
}  // namespace

int ListFolder(int fd, std::vector<FolderEntry>& entries, std::vector<char>& buffer) {
  entries.clear();
  buffer.resize(kBufferBytes);
  for (;;) {
    const ssize_t n = ::getdents64(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer.data() + at);
      // Steps by the record's own length, since records vary, and before any `continue`, which
      // would otherwise meet the same record forever.
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      // Some file systems report no type; only then is a stat spent.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) entries.push_back({std::string(name), true});
      if (type == DT_REG && WaveFileName(name)) entries.push_back({std::string(name), false});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return 0;
}

FolderReaders::FolderReaders(unsigned threads) {
  // A new thread inherits its creator's mask, so every signal is blocked until all have started.
  sigset_t all, before;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &FolderReaders::ThreadMain, this) != 0) break;
    threads_.push_back(thread);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

FolderReaders::~FolderReaders() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex, so that a reader between its check and its sleep cannot miss the
    // wake-up.
    stop_ = true;
  }
  askedCv_.notify_all();
  for (const pthread_t thread : threads_) ::pthread_join(thread, nullptr);
}

void* FolderReaders::ThreadMain(void* readers) {
  static_cast<FolderReaders*>(readers)->ReaderLoop();
  return nullptr;
}

void FolderReaders::ReaderLoop() {
  std::vector<char> buffer;
  std::vector<FolderEntry> entries;
  std::unique_lock lock(mutex_);
  for (;;) {
    askedCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stopping comes before queued folders: their listings are never done, so no Wait may still
    // depend on them.
    if (stop_) return;
    const std::shared_ptr<Listing> listing = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const Fd fd{OpenBeneath(listing->top->get(), listing->rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    const int error = fd ? ListFolder(fd.get(), entries, buffer) : errno;
    lock.lock();
    listing->error = error;
    // Hands the names over without copying; after an error the partial list stays behind, and the
    // next ListFolder clears it.
    if (error == 0) std::swap(listing->entries, entries);
    listing->done = true;
    doneCv_.notify_all();
  }
}

std::shared_ptr<Listing> FolderReaders::Ask(std::shared_ptr<const Fd> top, std::string rel) {
  auto listing = std::make_shared<Listing>();
  listing->top = std::move(top);
  listing->rel = std::move(rel);
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(listing);
  }
  askedCv_.notify_one();
  return listing;
}

void FolderReaders::Wait(const Listing& listing) {
  std::unique_lock lock(mutex_);
  doneCv_.wait(lock, [&listing] { return listing.done; });
}

}  // namespace wavlen
