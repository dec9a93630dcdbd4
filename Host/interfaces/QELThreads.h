// Threads, the main-thread check, mutexes and the readers-writer lock of
// the threading library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>  // the writers' mutex of QELResourceLock
#include <thread>

#include "QELHostExport.h"
#include "QELThreadAnnotations.h"

// A thread as the framework knows it: its identifier. Any thread.
class QEL_HOST_API QELThreads {
 public:
  using ThreadId = std::uint64_t;

  // The main thread: the thread that made the main application, or the
  // process's initial thread while there is none. Any thread.
  static QELThreads* GetMainThread();
  // The calling thread's identifier (the kernel's thread id). Any thread.
  static ThreadId GetCurrentThreadId();
  // Whether the caller is the main thread. Any thread.
  static bool IsMainThread();

  ThreadId GetThreadId() const { return _id.load(std::memory_order_acquire); }

 private:
  friend class QELApplication;
  static void SetMainThread(ThreadId id);
  std::atomic<ThreadId> _id{0};
};

#if defined(QEL_CHECK_THREAD_RULES)
// Returns when the caller is the main thread (see GetMainThread). Otherwise
// writes one line naming `operation` and the rule to standard error and
// aborts. Any thread. Called through QEL_ASSERT_MAIN_THREAD.
extern "C" QEL_HOST_API void QELCheckMainThread(const char* operation);
#define QEL_ASSERT_MAIN_THREAD(operation) QELCheckMainThread(operation)
#else
// Without QEL_CHECK_THREAD_RULES (release builds) the check is compiled out.
#define QEL_ASSERT_MAIN_THREAD(operation) static_cast<void>(0)
#endif

// A plain, non-recursive futex mutex: a waiter that finds it held sleeps
// in the kernel at once, so that it never takes the holder's core from it
// (with more threads than cores a spinning waiter delays the very thread it
// waits for). The sections it guards are a few instructions long. The three
// arguments are kept for compatibility and ignored. Any thread.
//
// Memory ordering: taking the mutex acquires, giving it back releases.
class QEL_CAPABILITY("mutex") QEL_HOST_API QELMutex {
 public:
  explicit QELMutex(int /*unused1*/ = 0, int /*unused2*/ = 0, int /*unused3*/ = 0) {}
  QELMutex(const QELMutex&) = delete;
  QELMutex& operator=(const QELMutex&) = delete;
  ~QELMutex() = default;

  void Lock() QEL_ACQUIRE() {
    int expected = kFree;
    if (!_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) LockSlow();
  }
  void Unlock() QEL_RELEASE() {
    if (_state.exchange(kFree, std::memory_order_release) == kContended) WakeOne();
  }

 private:
  // kContended: held, and a waiter may be asleep, so the unlock wakes one.
  enum { kFree = 0, kLocked = 1, kContended = 2 };
  void LockSlow();
  void WakeOne();

  std::atomic<int> _state{kFree};
};

// Holds a QELMutex for a scope. The thread that makes it.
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

// A readers-writer lock whose readers scale: each reader counts itself in
// a slot of its own thread's cache line, so readers on different cores do
// not contend; a writer raises a flag and waits for every slot to drain.
// Writers are preferred: a reader that meets the flag steps back and waits.
// The argument is kept for compatibility and ignored. Any thread; not
// recursive; a thread unlocks what it locked.
//
// Memory ordering: a reader's increment and a writer's flag are both
// sequentially consistent, so that either the reader sees the flag or the
// writer sees the reader. The writer's release of the flag and a reader's
// decrement publish their critical sections to the next holder.
class QEL_CAPABILITY("mutex") QEL_HOST_API QELResourceLock {
 public:
  explicit QELResourceLock(int /*unused*/ = 0) {}
  QELResourceLock(const QELResourceLock&) = delete;
  QELResourceLock& operator=(const QELResourceLock&) = delete;
  ~QELResourceLock() = default;

  void ReadLock() QEL_ACQUIRE_SHARED() {
    std::atomic<int>& readers = _slots[ThreadSlot()].readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!_writer.load(std::memory_order_seq_cst)) return;
      readers.fetch_sub(1, std::memory_order_release);
      _writer.wait(true, std::memory_order_acquire);
    }
  }
  void ReadUnlock() QEL_RELEASE_SHARED() {
    _slots[ThreadSlot()].readers.fetch_sub(1, std::memory_order_release);
  }
  void WriteLock() QEL_ACQUIRE() {
    _writers.lock();
    _writer.store(true, std::memory_order_seq_cst);
    for (Slot& slot : _slots)
      while (slot.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }
  void WriteUnlock() QEL_RELEASE() {
    _writer.store(false, std::memory_order_release);
    _writer.notify_all();
    _writers.unlock();
  }

 private:
  static constexpr unsigned kSlots = 16;
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };
  // The calling thread's slot, the same in every library of the process.
  static unsigned ThreadSlot();

  Slot _slots[kSlots];
  std::atomic<bool> _writer{false};
  std::mutex _writers;  // one writer at a time
};

// Holds a QELResourceLock for reading for a scope. The thread that makes it.
class QEL_SCOPED_CAPABILITY QELReadLock {
 public:
  explicit QELReadLock(QELResourceLock& lock) QEL_ACQUIRE_SHARED(lock) : _lock(lock) {
    _lock.ReadLock();
  }
  QELReadLock(const QELReadLock&) = delete;
  QELReadLock& operator=(const QELReadLock&) = delete;
  ~QELReadLock() QEL_RELEASE() { _lock.ReadUnlock(); }

 private:
  QELResourceLock& _lock;
};

// Holds a QELResourceLock for writing for a scope. The thread that makes it.
class QEL_SCOPED_CAPABILITY QELWriteLock {
 public:
  explicit QELWriteLock(QELResourceLock& lock) QEL_ACQUIRE(lock) : _lock(lock) {
    _lock.WriteLock();
  }
  QELWriteLock(const QELWriteLock&) = delete;
  QELWriteLock& operator=(const QELWriteLock&) = delete;
  ~QELWriteLock() QEL_RELEASE() { _lock.WriteUnlock(); }

 private:
  QELResourceLock& _lock;
};
