/// @file
/// Threads, the main-thread check, mutexes and the readers-writer lock of
/// the threading library.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>  // the writers' mutex of QELResourceLock
#include <thread>

#include "QELHostExport.h"
#include "QELThreadAnnotations.h"

/// A thread as the framework knows it: its identifier. Any thread.
class QEL_HOST_API QELThreads {
 public:
  /// A thread's identifier: the kernel's thread id.
  using ThreadId = std::uint64_t;

  /// The main thread: the thread that made the main application, or the
  /// process's initial thread while there is none. Any thread.
  /// @return It; never null, kept for the process's life.
  static QELThreads* GetMainThread();
  /// The calling thread's identifier. Any thread.
  /// @return The kernel's thread id.
  static ThreadId GetCurrentThreadId();
  /// Whether the caller is the main thread. Any thread.
  /// @return True on the main thread.
  static bool IsMainThread();

  /// The thread's identifier. Any thread.
  /// @return The kernel's thread id.
  ThreadId GetThreadId() const { return _id.load(std::memory_order_acquire); }

 private:
  friend class QELApplication;
  static void SetMainThread(ThreadId id);
  std::atomic<ThreadId> _id{0};
};

/// The main thread, as a capability of clang's thread-safety analysis: data
/// that only the main thread may touch is QEL_GUARDED_BY(QELMainThread), and
/// code reaches it only once it has asserted the thread
/// (QEL_ASSERT_MAIN_THREAD) or is itself marked QEL_REQUIRES(QELMainThread),
/// so that the analysis rejects an access from code that has done neither.
/// The object holds nothing; the check at run time is QEL_ASSERT_MAIN_THREAD's.
class QEL_CAPABILITY("main thread") QELMainThreadRole {};
/// The one main-thread capability.
extern QEL_HOST_API QELMainThreadRole QELMainThread;

/// Tells the analysis that the calling thread is the main thread without a
/// check at run time, where a rule other than the caller's own thread makes
/// it so (code at exit, or that the teardown rule keeps to one thread).
inline void QELAssumeMainThread() QEL_ASSERT_CAPABILITY(QELMainThread) {}

#if defined(QEL_CHECK_THREAD_RULES)
/// Returns when the caller is the main thread (see GetMainThread). Otherwise
/// writes one line naming the operation and the rule to standard error and
/// aborts. Any thread. Called through QEL_ASSERT_MAIN_THREAD.
/// @param operation What the caller is, as the line names it.
extern "C" QEL_HOST_API void QELCheckMainThread(const char* operation)
    QEL_ASSERT_CAPABILITY(QELMainThread);
#define QEL_ASSERT_MAIN_THREAD(operation) QELCheckMainThread(operation)
#else
/// Checks that the caller is the main thread, in builds with
/// QEL_CHECK_THREAD_RULES; elsewhere compiled out, and the analysis still
/// learns that the code after it is the main thread's.
#define QEL_ASSERT_MAIN_THREAD(operation) QELAssumeMainThread()
#endif

/// A plain, non-recursive futex mutex. The sections it guards are a few
/// instructions long, so a waiter first spins, watching the word for a
/// bounded number of pauses, and only then parks in the kernel. The main
/// thread spins for about as long as a holder on another core takes to
/// leave such a section (some microseconds), since it drains every queue
/// and each of its sleeps delays them all; any other thread spins only
/// briefly, because a spinner takes the mutex's cache line from the holder
/// and from the main thread, and with more threads than cores takes the
/// very core its holder waits for. An unlock calls the kernel only while a
/// waiter may be parked: a waiter marks the word contended as it parks,
/// and a woken one takes the mutex contended too, since others may still
/// sleep. The three arguments are kept for compatibility and ignored. Any
/// thread.
///
/// Memory ordering: taking the mutex (a compare-and-swap or an exchange
/// that leaves it held) acquires, giving it back (the exchange that frees
/// it) releases, so each holder sees what the one before it wrote. A waiter
/// marks the word contended before it sleeps and the kernel's wait compares
/// the word with that mark, so an unlock between the two is never slept
/// through: its exchange reads the mark and wakes a waiter.
class QEL_CAPABILITY("mutex") QEL_HOST_API QELMutex {
 public:
  /// A free mutex; the arguments are not used.
  explicit QELMutex(int /*unused1*/ = 0, int /*unused2*/ = 0, int /*unused3*/ = 0) {}
  QELMutex(const QELMutex&) = delete;
  QELMutex& operator=(const QELMutex&) = delete;
  ~QELMutex() = default;

  /// Takes the mutex, waiting while another thread holds it.
  void Lock() QEL_ACQUIRE() {
    int expected = kFree;
    if (!_state.compare_exchange_strong(expected, kLocked, std::memory_order_acquire)) LockSlow();
  }
  /// Gives the mutex back; the thread that took it.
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

/// Holds a QELMutex for a scope. The thread that makes it.
class QEL_SCOPED_CAPABILITY QELMutexLock {
 public:
  /// Takes the mutex, until the guard goes.
  /// @param mutex The mutex; it must outlive the guard.
  explicit QELMutexLock(QELMutex& mutex) QEL_ACQUIRE(mutex) : _mutex(mutex) { _mutex.Lock(); }
  QELMutexLock(const QELMutexLock&) = delete;
  QELMutexLock& operator=(const QELMutexLock&) = delete;
  ~QELMutexLock() QEL_RELEASE() { _mutex.Unlock(); }

 private:
  QELMutex& _mutex;
};

/// Makes a mutex into `*mutex` only while it is null; every caller then
/// shares the one made first. Any thread.
/// @param mutex Where the mutex goes, or is already.
/// @param unused Not used.
/// @return 0, or -1 when it cannot be made.
extern "C" QEL_HOST_API int ZYNCreateMutex(QELMutex** mutex, int unused);

/// A readers-writer lock whose readers scale and pay no atomic
/// read-modify-write: a reader counts itself, with a plain store, in a slot
/// that its thread owns on a cache line of its own, then reads the writer's
/// flag; a writer raises the flag, makes every running thread of the process
/// pass a full memory barrier (qelhost::ProcessMemoryBarrier, some
/// microseconds) and waits for every slot to drain. Threads beyond the
/// owned slots count themselves in one slot that no thread owns, with
/// read-modify-writes, as every reader does where the kernel has no such
/// barrier. Writers are preferred: a reader that meets the flag steps back
/// and waits. The argument is kept for compatibility and ignored. Any
/// thread; not recursive; a thread unlocks what it locked.
///
/// Memory ordering: a reader's count and a writer's flag are each written
/// before the other side's are read, so that either the reader sees the
/// flag or the writer sees the reader: on the writer's side by a
/// sequentially consistent store, then the barrier; on the reader's by the
/// barrier that the writer forces on it (a compiler barrier keeps the store
/// before the load), or by sequentially consistent read-modify-writes in
/// the shared slot and without the barrier. A reader's release of its count
/// and the writer's acquire load of it publish the reader's section to the
/// writer; the writer's release of the flag and a reader's acquire load of
/// it publish the writer's section to the readers that come after.
class QEL_CAPABILITY("mutex") QEL_HOST_API QELResourceLock {
 public:
  /// How many threads at once count themselves in slots of their own.
  static constexpr unsigned kOwnedSlots = 16;

  /// A free lock; the argument is not used.
  explicit QELResourceLock(int /*unused*/ = 0) {}
  QELResourceLock(const QELResourceLock&) = delete;
  QELResourceLock& operator=(const QELResourceLock&) = delete;
  ~QELResourceLock() = default;

  /// Takes the lock for reading, beside other readers.
  void ReadLock() QEL_ACQUIRE_SHARED();
  /// Gives back a read lock; the thread that took it.
  void ReadUnlock() QEL_RELEASE_SHARED();
  /// Takes the lock for writing, alone.
  void WriteLock() QEL_ACQUIRE();
  /// Gives back the write lock; the thread that took it.
  void WriteUnlock() QEL_RELEASE();

 private:
  struct alignas(64) Slot {
    std::atomic<int> readers{0};
  };

  Slot _slots[kOwnedSlots + 1];  // the last one is shared
  std::atomic<bool> _writer{false};
  std::mutex _writers;  // one writer at a time
};

/// Holds a QELResourceLock for reading for a scope. The thread that makes it.
class QEL_SCOPED_CAPABILITY QELReadLock {
 public:
  /// Takes the lock for reading, until the guard goes.
  /// @param lock The lock; it must outlive the guard.
  explicit QELReadLock(QELResourceLock& lock) QEL_ACQUIRE_SHARED(lock) : _lock(lock) {
    _lock.ReadLock();
  }
  QELReadLock(const QELReadLock&) = delete;
  QELReadLock& operator=(const QELReadLock&) = delete;
  ~QELReadLock() QEL_RELEASE() { _lock.ReadUnlock(); }

 private:
  QELResourceLock& _lock;
};

/// Holds a QELResourceLock for writing for a scope. The thread that makes it.
class QEL_SCOPED_CAPABILITY QELWriteLock {
 public:
  /// Takes the lock for writing, until the guard goes.
  /// @param lock The lock; it must outlive the guard.
  explicit QELWriteLock(QELResourceLock& lock) QEL_ACQUIRE(lock) : _lock(lock) {
    _lock.WriteLock();
  }
  QELWriteLock(const QELWriteLock&) = delete;
  QELWriteLock& operator=(const QELWriteLock&) = delete;
  ~QELWriteLock() QEL_RELEASE() { _lock.WriteUnlock(); }

 private:
  QELResourceLock& _lock;
};
