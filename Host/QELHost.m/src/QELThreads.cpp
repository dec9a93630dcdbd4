// Thread identities, the main-thread check and the shared creation of
// mutexes.
#include "QELThreads.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "QELDiagnostics.h"
#include "QELPlatform.h"

namespace {

QELThreads& MainThread() {
  // The process's initial thread has the process id as its thread id.
  static QELThreads* main = [] {
    auto* t = new QELThreads;  // lives until the process ends
    return t;
  }();
  return *main;
}

std::atomic<std::uint32_t> gHeldSlots{0};  // bit i: slot i is held by a live thread
std::atomic<unsigned> gNextShared{0};      // the next slot to share

// A thread's slot of the readers-writer locks. Live threads hold slots of
// their own while there are enough: a thread takes the lowest free one at
// its first lock and gives it back when it ends, so that threads made one
// after another do not come to share the main thread's slot. Threads beyond
// the slots share them in turn. Any thread, for itself.
class SlotClaim {
 public:
  explicit SlotClaim(unsigned slots) {
    const std::uint32_t all = (1U << slots) - 1;
    std::uint32_t held = gHeldSlots.load(std::memory_order_relaxed);
    while (held != all) {
      const auto free = static_cast<unsigned>(__builtin_ctz(~held));
      if (gHeldSlots.compare_exchange_weak(held, held | (1U << free), std::memory_order_relaxed)) {
        slot = free;
        _held = true;
        return;
      }
    }
    slot = gNextShared.fetch_add(1, std::memory_order_relaxed) % slots;
  }
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  ~SlotClaim() {
    if (_held) gHeldSlots.fetch_and(~(1U << slot), std::memory_order_relaxed);
  }

  unsigned slot = 0;

 private:
  bool _held = false;
};

}  // namespace

QELThreads* QELThreads::GetMainThread() {
  QELThreads& main = MainThread();
  if (main._id.load(std::memory_order_acquire) == 0)
    main._id.store(static_cast<ThreadId>(qelhost::ProcessId()), std::memory_order_release);
  return &main;
}

void QELThreads::SetMainThread(ThreadId id) {
  GetMainThread()->_id.store(id == 0 ? static_cast<ThreadId>(qelhost::ProcessId()) : id,
                             std::memory_order_release);
}

QELThreads::ThreadId QELThreads::GetCurrentThreadId() {
  thread_local const ThreadId id = static_cast<ThreadId>(qelhost::CurrentThreadId());
  return id;
}

bool QELThreads::IsMainThread() {
  return GetCurrentThreadId() == GetMainThread()->GetThreadId();
}

#if defined(QEL_CHECK_THREAD_RULES)
void QELCheckMainThread(const char* operation) {
  if (QELThreads::IsMainThread()) return;
  QELDiagnosticLine(2, "%s called from thread %llu: main thread only", operation,
                    static_cast<unsigned long long>(QELThreads::GetCurrentThreadId()));
  std::abort();
}
#endif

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
  static_assert(kSlots < 32, "one bit of the held slots per slot");
  thread_local const SlotClaim claim(kSlots);
  return claim.slot;
}

void QELMutex::LockSlow() {
  // Sleep, marking the mutex contended so that the unlock wakes a waiter; a
  // woken waiter takes it contended too, since others may still sleep.
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the state");
  auto* word = reinterpret_cast<int*>(&_state);
  while (_state.exchange(kContended, std::memory_order_acquire) != kFree)
    qelhost::FutexWait(word, kContended);
}

void QELMutex::WakeOne() {
  qelhost::FutexWakeOne(reinterpret_cast<int*>(&_state));
}
