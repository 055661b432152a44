// The workers of a wavlen run with more than one file in flight: a fixed pool of
// threads, started once, each with a file shell of its own, that take the names
// in batches and look at, read and decide each file. The main thread hands the
// batches over in input order and says what came of them in the same order, so
// that the output is that of a run of one file at a time.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "shell/file_shell.h"
#include "wavlen/wavlen_text.h"

namespace wavlen {

// One name, and what a worker made of it.
struct Job {
  NameStream::Name name;
  bool fromList = false;
  FileReport report;
  std::int64_t readWaitNanos = -1;  // how long the worker's open for reading waited for a lease holder, or -1
  // The worker made no verdict of it (it ran short of descriptors or memory, or
  // its work threw): the main thread does it from the start.
  bool handBack = false;
};

// Names in input order, all taken by one worker.
struct Batch {
  std::vector<Job> jobs;  // the first `count` are the batch's; the rest keep their memory for later batches
  std::size_t count = 0;
  bool done = false;  // every job is done: guarded by the pool's mutex
};

class WorkerPool {
 public:
  static constexpr std::size_t kBatchMost = 64;
  using Work = std::function<void(FileShell& shell, Job& job)>;

  // Starts up to `workers` threads, as many as the descriptors allow (see
  // pool_limits.h), with every signal blocked in them from their start: the
  // calling thread's mask is never changed, so a stop signal acts at once
  // while they start. `work` must only read what the threads share; what it
  // throws hands the job back.
  WorkerPool(unsigned workers, Work work);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // How many threads started: none where the system refused the first.
  unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

  // The main thread's side. The batch being filled, not yet the workers':
  // Add puts a name in it, and Full says it holds as many as a batch takes.
  void Add(NameStream::Name& name, bool fromList);
  bool Full() const;
  Batch& Filling() { return *ring_[submitted_ % ring_.size()]; }
  // Whether two batches per worker wait: the oldest must be taken first.
  bool AtLimit() const { return submitted_ - retired_ >= 2 * Workers(); }
  std::size_t Outstanding() const { return submitted_ - retired_; }
  // Hands the batch being filled (not empty, and not AtLimit) to the workers.
  void Submit();
  // Waits until the oldest batch handed over is done, and returns it.
  Batch& WaitOldest();
  // Lets the oldest batch go: its memory is used again.
  void RetireOldest();
  // Whether the oldest batch handed over is done.
  bool OldestDone();
  // Waits until the oldest batch handed over is done or `fd` has something to
  // read: true for the latter.
  bool WaitOldestOrReadable(int fd);

 private:
  static void* ThreadMain(void* pool);
  void StartThreads(unsigned workers);
  void WorkerLoop();
  void DoJob(FileShell* shell, Job& job);

  Work work_;
  std::vector<pthread_t> threads_;
  std::vector<std::unique_ptr<Batch>> ring_;  // 2 per worker waiting, and the one being filled
  std::size_t added_ = 0;                     // names added so far
  std::size_t retired_ = 0;                   // main thread only
  std::mutex mutex_;
  std::condition_variable workCv_;  // a batch was handed over, or the pool stops
  std::condition_variable doneCv_;  // a batch is done
  std::size_t submitted_ = 0;       // written under the mutex, by the main thread alone
  std::size_t claimed_ = 0;         // under the mutex
  unsigned idle_ = 0;               // under the mutex: workers waiting for a batch
  bool mainWaiting_ = false;        // under the mutex
  bool mainPolling_ = false;        // under the mutex: the main thread waits in poll() for doneFd_ too
  int doneFd_ = -1;                 // an eventfd: a batch is done, for the main thread's poll()
  bool stop_ = false;               // under the mutex
};

}  // namespace wavlen
