// Put first with LD_PRELOAD, makes one thread of the process fail to start
// as when the system has no room for it: the Nth call of pthread_create,
// N from MTMQ_TEST_FAILING_THREAD (counted from 1), gives EAGAIN; every
// other call goes on to the next pthread_create, the C library's or a
// sanitizer's.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

// Exported, as the build hides every symbol by default.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  static const long failing = [] {
    const char* number = std::getenv("MTMQ_TEST_FAILING_THREAD");
    return number ? std::atol(number) : 0L;
  }();
  static std::atomic<long> calls{0};
  if (calls.fetch_add(1) + 1 == failing) return EAGAIN;
  return next(thread, attr, start, arg);
}
