// Points where a test build of wavlen (compiled with WAVLEN_TEST_HOOKS, and
// linked with the hooks the tests define) can step in: to fail every
// allocation from a file's first write to its line, to fail a worker's job or
// an allocation just before a file's first write, or to hold the start of the
// pool. In the program itself they are empty.
#pragma once

namespace wavlen::hooks {

#ifdef WAVLEN_TEST_HOOKS
// The main thread enters (true) or leaves (false) the span from a file's first
// write to its line, where nothing may be allocated.
void WriteWindow(bool open);
// A worker is about to take a job: may throw, as a failed allocation would.
void WorkerJob();
// The main thread is about to build the lines of a file it is to write: may
// throw, as a failed allocation would.
void PreparingLines();
// The pool has started `started` workers of the ones it will start.
void PoolStarted(unsigned started);
#else
inline void WriteWindow(bool) {}
inline void WorkerJob() {}
inline void PreparingLines() {}
inline void PoolStarted(unsigned) {}
#endif

}  // namespace wavlen::hooks
