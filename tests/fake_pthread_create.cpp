// Loaded with LD_PRELOAD: pthread_create starts the first WAVLEN_FAKE_THREADS
// threads and then fails with EAGAIN, as under a limit on threads or memory.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {
std::atomic<long> gStarted{0};
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const char* most = std::getenv("WAVLEN_FAKE_THREADS");
  if (most && gStarted.fetch_add(1) >= std::atol(most)) return EAGAIN;
  return real(thread, attr, start, arg);
}
