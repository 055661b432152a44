// The hooks of wavlen's test build (wavlen_hooked), each set by a variable in
// its environment:
//   WAVLEN_TEST_NO_ALLOC_WHILE_WRITING=1  every allocation of the main thread
//       from a file's first write to its line fails (std::bad_alloc), and says
//       "wavlen test build: allocation while writing" on standard error first
//       (not under a sanitizer, whose runtime has operator new for its own);
//   WAVLEN_TEST_WORKER_FAIL=N  every Nth job a worker takes (counted over all
//       workers) throws std::bad_alloc;
//   WAVLEN_TEST_PREPARING_FAILS=N  the Nth file the main thread is to write
//       meets a failed allocation (std::bad_alloc) just before its first write;
//   WAVLEN_TEST_HOLD_POOL_START=1  once the first worker has started, the
//       line "pool starting" goes to standard output and the start waits for
//       good, so that a signal can be sent while the pool starts.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "wavlen/test_hooks.h"

namespace {

thread_local bool tWriting = false;

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && std::strcmp(value, "1") == 0;
}

// Read before main: the hooks are called from threads.
const bool gNoAllocWhileWriting = Set("WAVLEN_TEST_NO_ALLOC_WHILE_WRITING");
const bool gHoldPoolStart = Set("WAVLEN_TEST_HOLD_POOL_START");
const long gWorkerFailEvery = [] {
  const char* value = std::getenv("WAVLEN_TEST_WORKER_FAIL");
  return value ? std::atol(value) : 0L;
}();
std::atomic<long> gJobs{0};
const long gPreparingFails = [] {
  const char* value = std::getenv("WAVLEN_TEST_PREPARING_FAILS");
  return value ? std::atol(value) : 0L;
}();
long gPrepared = 0;  // the main thread's alone

}  // namespace

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WAVLEN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WAVLEN_SANITIZED 1
#endif
#endif

#ifndef WAVLEN_SANITIZED
namespace {

void* Allocate(std::size_t size) {
  if (tWriting) {
    static constexpr char kSay[] = "wavlen test build: allocation while writing\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kSay, sizeof kSay - 1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace wavlen::hooks {

void WriteWindow(bool open) { tWriting = open && gNoAllocWhileWriting; }

void WorkerJob() {
  if (gWorkerFailEvery > 0 && (gJobs.fetch_add(1) + 1) % gWorkerFailEvery == 0) throw std::bad_alloc();
}

void PreparingLines() {
  if (++gPrepared == gPreparingFails) throw std::bad_alloc();
}

void PoolStarted(unsigned started) {
  if (!gHoldPoolStart || started != 1) return;
  static constexpr char kSay[] = "pool starting\n";
  [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kSay, sizeof kSay - 1);
  for (;;) ::pause();
}

}  // namespace wavlen::hooks
