// Thread identities and the shared creation of mutexes.
#include "QELThreads.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <new>

namespace {

QELThreads& MainThread() {
  // The process's initial thread has the process id as its thread id.
  static QELThreads* main = [] {
    auto* t = new QELThreads;  // lives until the process ends
    return t;
  }();
  return *main;
}

}  // namespace

QELThreads* QELThreads::GetMainThread() {
  QELThreads& main = MainThread();
  if (main._id.load(std::memory_order_acquire) == 0)
    main._id.store(static_cast<ThreadId>(getpid()), std::memory_order_release);
  return &main;
}

void QELThreads::SetMainThread(ThreadId id) {
  GetMainThread()->_id.store(id == 0 ? static_cast<ThreadId>(getpid()) : id,
                             std::memory_order_release);
}

QELThreads::ThreadId QELThreads::GetCurrentThreadId() {
  thread_local const ThreadId id = static_cast<ThreadId>(syscall(SYS_gettid));
  return id;
}

int ZYNCreateMutex(QELMutex** mutex, int /*unused*/) {
  if (!mutex) return -1;
  std::atomic_ref<QELMutex*> slot(*mutex);
  if (slot.load(std::memory_order_acquire)) return 0;
  auto* made = new (std::nothrow) QELMutex(0, 0, 0);
  if (!made) return -1;
  QELMutex* expected = nullptr;
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) delete made;
  return 0;
}

unsigned QELResourceLock::ThreadSlot() {
  // Threads take slots in turn, so that a few threads never share one.
  static std::atomic<unsigned> next{0};
  thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void QELMutex::LockSlow() {
  // Sleep, marking the mutex contended so that the unlock wakes a waiter; a
  // woken waiter takes it contended too, since others may still sleep.
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the state");
  auto* word = reinterpret_cast<int*>(&_state);
  while (_state.exchange(kContended, std::memory_order_acquire) != kFree)
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
}

void QELMutex::WakeOne() {
  syscall(SYS_futex, reinterpret_cast<int*>(&_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
