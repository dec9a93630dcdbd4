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

// Whether readers may count themselves with plain stores, the writers
// making up for their fences with a process-wide barrier: decided once, at
// the first use of a readers-writer lock, for every thread and lock.
bool PlainReaders() {
  static const bool plain = qelhost::ProcessMemoryBarrier();
  return plain;
}

std::atomic<std::uint32_t> gHeldSlots{0};  // bit i: slot i is held by a live thread

// A thread's slot of the readers-writer locks. Live threads own slots while
// there are enough: a thread takes the lowest free one at its first lock
// and gives it back when it ends, so that threads made one after another
// reuse the same few lines. Threads beyond them count themselves in the
// shared slot. Any thread, for itself.
//
// Memory ordering: the release of a slot and its taking (a release, then
// an acquire, of gHeldSlots) pass its counts in every lock from the
// thread that ends to the next owner, which reads them with plain loads.
class SlotClaim {
 public:
  SlotClaim() {
    static_assert(QELResourceLock::kOwnedSlots <= 32, "one bit of the held slots per slot");
    constexpr std::uint32_t all = QELResourceLock::kOwnedSlots == 32
                                      ? ~std::uint32_t{0}
                                      : (std::uint32_t{1} << QELResourceLock::kOwnedSlots) - 1;
    std::uint32_t held = gHeldSlots.load(std::memory_order_relaxed);
    while (held != all) {
      const auto free = static_cast<unsigned>(__builtin_ctz(~held));
      if (gHeldSlots.compare_exchange_weak(held, held | (std::uint32_t{1} << free),
                                           std::memory_order_acquire, std::memory_order_relaxed)) {
        slot = free;
        plain = PlainReaders();
        return;
      }
    }
  }
  SlotClaim(const SlotClaim&) = delete;
  SlotClaim& operator=(const SlotClaim&) = delete;
  ~SlotClaim() {
    if (slot == kShared) return;
    // A lock taken later by this thread's exit (another thread-local's
    // destructor) goes to the shared slot, not to the next owner's.
    const unsigned owned = slot;
    slot = kShared;
    plain = false;
    gHeldSlots.fetch_and(~(std::uint32_t{1} << owned), std::memory_order_release);
  }

  static constexpr unsigned kShared = QELResourceLock::kOwnedSlots;
  unsigned slot = kShared;
  bool plain = false;  // the slot is owned and counted with plain stores
};

// The calling thread's claim, the same in every library of the process.
const SlotClaim& ThisThreadsClaim() {
  thread_local SlotClaim claim;
  return claim;
}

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

QELMainThreadRole QELMainThread;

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

void QELResourceLock::ReadLock() {
  const SlotClaim& claim = ThisThreadsClaim();
  std::atomic<int>& readers = _slots[claim.slot].readers;
  for (;;) {
    if (claim.plain) {
      // Only this thread writes its slot. The compiler keeps the store
      // before the flag's load; the writer's barrier does the rest.
      readers.store(readers.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      readers.fetch_add(1, std::memory_order_seq_cst);
    }
    // Sequentially consistent, after the shared slot's read-modify-write;
    // an acquire, with WriteUnlock's release, that sees the last writer's
    // section.
    if (!_writer.load(std::memory_order_seq_cst)) return;
    ReadUnlock();
    _writer.wait(true, std::memory_order_acquire);
  }
}

void QELResourceLock::ReadUnlock() {
  const SlotClaim& claim = ThisThreadsClaim();
  std::atomic<int>& readers = _slots[claim.slot].readers;
  // Release: the section reaches the writer that reads the slot drained.
  if (claim.plain)
    readers.store(readers.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  else
    readers.fetch_sub(1, std::memory_order_release);
}

void QELResourceLock::WriteLock() {
  _writers.lock();
  _writer.store(true, std::memory_order_seq_cst);
  // Every reader's count stored before its flag load is seen from here on.
  if (PlainReaders()) qelhost::ProcessMemoryBarrier();
  // Acquire, with ReadUnlock's release: the readers' sections are seen.
  for (Slot& slot : _slots)
    while (slot.readers.load(std::memory_order_seq_cst) != 0) qelhost::Yield();
}

void QELResourceLock::WriteUnlock() {
  // Release: the section reaches the readers whose acquire reads the flag down.
  _writer.store(false, std::memory_order_release);
  _writer.notify_all();
  _writers.unlock();
}

void QELMutex::LockSlow() {
  // About 2.3 µs of pauses on the main thread, 0.5 µs elsewhere.
  constexpr int kMainThreadSpins = 100;
  constexpr int kOtherSpins = 20;
  const int spins = QELThreads::IsMainThread() ? kMainThreadSpins : kOtherSpins;
  for (int spin = 0; spin < spins; ++spin) {
    int state = _state.load(std::memory_order_relaxed);
    if (state == kFree && _state.compare_exchange_weak(state, kLocked, std::memory_order_acquire,
                                                       std::memory_order_relaxed))
      return;
    qelhost::CpuRelax();
  }
  // Sleep, marking the mutex contended so that the unlock wakes a waiter.
  static_assert(sizeof(std::atomic<int>) == sizeof(int), "the futex word is the state");
  auto* word = reinterpret_cast<int*>(&_state);
  while (_state.exchange(kContended, std::memory_order_acquire) != kFree)
    qelhost::FutexWait(word, kContended);
}

void QELMutex::WakeOne() {
  qelhost::FutexWakeOne(reinterpret_cast<int*>(&_state));
}
