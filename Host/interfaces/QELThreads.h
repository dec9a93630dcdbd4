// Threads, mutexes and the readers-writer lock of the threading library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "QELHostExport.h"
#include "QELThreadAnnotations.h"

// A thread as the framework knows it: its identifier.
class QEL_HOST_API QELThreads {
 public:
  using ThreadId = std::uint64_t;

  // The main thread: the thread that made the main application, or the
  // process's initial thread while there is none. Any thread.
  static QELThreads* GetMainThread();
  // The calling thread's identifier (the kernel's thread id). Any thread.
  static ThreadId GetCurrentThreadId();

  ThreadId GetThreadId() const { return _id.load(std::memory_order_acquire); }

 private:
  friend class QELApplication;
  static void SetMainThread(ThreadId id);
  std::atomic<ThreadId> _id{0};
};

// A plain, non-recursive mutex. The three arguments are kept for
// compatibility and ignored. Any thread.
class QEL_CAPABILITY("mutex") QEL_HOST_API QELMutex {
 public:
  explicit QELMutex(int /*unused1*/ = 0, int /*unused2*/ = 0, int /*unused3*/ = 0) {}
  QELMutex(const QELMutex&) = delete;
  QELMutex& operator=(const QELMutex&) = delete;
  ~QELMutex() = default;

  void Lock() QEL_ACQUIRE() { _mutex.lock(); }
  void Unlock() QEL_RELEASE() { _mutex.unlock(); }

 private:
  std::mutex _mutex;
};

// Holds a QELMutex for a scope.
class QEL_SCOPED_CAPABILITY QELMutexLock {
 public:
  explicit QELMutexLock(QELMutex& mutex) QEL_ACQUIRE(mutex) : _mutex(mutex) { _mutex.Lock(); }
  QELMutexLock(const QELMutexLock&) = delete;
  QELMutexLock& operator=(const QELMutexLock&) = delete;
  ~QELMutexLock() QEL_RELEASE() { _mutex.Unlock(); }

 private:
  QELMutex& _mutex;
};

// Makes a mutex into `*mutex` only while it is null; every caller then
// shares the one made first. Gives 0, or -1 when it cannot be made. Any thread.
extern "C" QEL_HOST_API int ZYNCreateMutex(QELMutex** mutex, int unused);

// A readers-writer lock. Readers share it; a writer excludes everyone. The
// argument is kept for compatibility and ignored. Any thread; not recursive.
class QEL_CAPABILITY("mutex") QEL_HOST_API QELResourceLock {
 public:
  explicit QELResourceLock(int /*unused*/ = 0) {}
  QELResourceLock(const QELResourceLock&) = delete;
  QELResourceLock& operator=(const QELResourceLock&) = delete;
  ~QELResourceLock() = default;

  void ReadLock() QEL_ACQUIRE_SHARED() { _lock.lock_shared(); }
  void ReadUnlock() QEL_RELEASE_SHARED() { _lock.unlock_shared(); }
  void WriteLock() QEL_ACQUIRE() { _lock.lock(); }
  void WriteUnlock() QEL_RELEASE() { _lock.unlock(); }

 private:
  std::shared_mutex _lock;
};
