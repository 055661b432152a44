#include "wavlen/wavlen_pool.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <new>
#include <utility>

#include "wavlen/pool_limits.h"
#include "wavlen/test_hooks.h"

namespace wavlen {

WorkerPool::WorkerPool(unsigned workers, Work work)
    : work_(std::move(work)), doneFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (doneFd_ < 0) return;  // no worker starts: the run takes one file at a time
  workers = WorkersWithinDescriptors(workers);
  // The batches first, so that where memory runs out no thread has started:
  // then none does, and the run takes one file at a time.
  try {
    ring_.resize(2 * workers + 1);
    for (auto& batch : ring_) batch = std::make_unique<Batch>();
  } catch (const std::bad_alloc&) {
    ring_.clear();
    return;
  }
  StartThreads(workers);
  ring_.resize(2 * threads_.size() + 1);  // fewer where some did not start: nothing is allocated
}

// Each thread starts with every signal blocked, so that the stop signals reach
// the main thread alone; its own mask stays as it is.
void WorkerPool::StartThreads(unsigned workers) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  sigset_t all;
  ::sigfillset(&all);
  if (::pthread_attr_setsigmask_np(&attr, &all) == 0) {
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      pthread_t thread;
      if (::pthread_create(&thread, &attr, &WorkerPool::ThreadMain, this) != 0) break;
      threads_.push_back(thread);
      hooks::PoolStarted(i + 1);
    }
  }
  ::pthread_attr_destroy(&attr);
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  workCv_.notify_all();
  for (const pthread_t thread : threads_) ::pthread_join(thread, nullptr);
  if (doneFd_ >= 0) ::close(doneFd_);
}

void* WorkerPool::ThreadMain(void* pool) {
  static_cast<WorkerPool*>(pool)->WorkerLoop();
  return nullptr;
}

void WorkerPool::DoJob(FileShell* shell, Job& job) {
  try {
    if (!shell) throw std::bad_alloc();
    hooks::WorkerJob();
    work_(*shell, job);
  } catch (...) {
    job.handBack = true;
  }
}

void WorkerPool::WorkerLoop() {
  // Its own read buffers; where there is no memory for them, every job it
  // takes goes back to the main thread.
  std::unique_ptr<DiskShell> shell;
  try {
    shell = std::make_unique<DiskShell>();
  } catch (...) {
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!stop_ && claimed_ == submitted_) {
      ++idle_;
      workCv_.wait(lock);
      --idle_;
    }
    if (stop_) return;
    Batch& batch = *ring_[claimed_++ % ring_.size()];
    lock.unlock();
    for (std::size_t i = 0; i < batch.count; ++i) DoJob(shell.get(), batch.jobs[i]);
    lock.lock();
    batch.done = true;
    if (mainWaiting_) doneCv_.notify_one();
    if (mainPolling_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(doneFd_, &one, sizeof one);
    }
  }
}

void WorkerPool::Add(NameStream::Name& name, bool fromList) {
  Batch& batch = Filling();
  if (batch.jobs.size() == batch.count) batch.jobs.emplace_back();
  Job& job = batch.jobs[batch.count++];
  std::swap(job.name, name);  // the strings' memory goes round
  job.fromList = fromList;
  job.readWaitNanos = -1;
  job.handBack = false;
  ++added_;
}

// Small batches at first, so that a short list still keeps every worker busy;
// then, once each worker has had some, up to kBatchMost.
bool WorkerPool::Full() const {
  const std::size_t most = std::clamp<std::size_t>(added_ / (2 * Workers()), 1, kBatchMost);
  return ring_[submitted_ % ring_.size()]->count >= most;
}

void WorkerPool::Submit() {
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    Filling().done = false;
    ++submitted_;
    wake = idle_ > 0;
  }
  if (wake) workCv_.notify_one();
}

Batch& WorkerPool::WaitOldest() {
  Batch& batch = *ring_[retired_ % ring_.size()];
  std::unique_lock lock(mutex_);
  while (!batch.done) {
    mainWaiting_ = true;
    doneCv_.wait(lock);
  }
  mainWaiting_ = false;
  return batch;
}

void WorkerPool::RetireOldest() {
  ring_[retired_ % ring_.size()]->count = 0;
  ++retired_;
}

bool WorkerPool::OldestDone() {
  const std::lock_guard lock(mutex_);
  return ring_[retired_ % ring_.size()]->done;
}

bool WorkerPool::WaitOldestOrReadable(int fd) {
  {
    const std::lock_guard lock(mutex_);
    if (ring_[retired_ % ring_.size()]->done) return false;
    mainPolling_ = true;
  }
  pollfd ends[2] = {{fd, POLLIN, 0}, {doneFd_, POLLIN, 0}};
  int n;
  do {
    n = ::poll(ends, 2, -1);
  } while (n < 0 && errno == EINTR);
  {
    const std::lock_guard lock(mutex_);
    mainPolling_ = false;
  }
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = ::read(doneFd_, &count, sizeof count);  // made ready for the next wait
  // Where poll itself failed, the read goes ahead and waits as it would.
  return n < 0 || ends[0].revents != 0;
}

}  // namespace wavlen
