// The state behind a thread message queue: its making, and the take of a
// batch, the one step of the drain that is not inlined into it.
#include "QELThrMessageQueueState.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#include "QELAllocation.h"
#include "QELDiagnostics.h"
#include "QELThreads.h"

// The state of a new queue, or null when it cannot be made: no memory, or
// no wake-up descriptor. A constructor cannot give a result, so the queue
// is made without state and says so through `Usable`.
QELThrMessageQueue::State* QELThrMessageQueue::MakeState(const char* name) {
  if (!qelhost::CountAllocation()) return nullptr;
  // The first segment and the spare are part of the state.
  auto* first = new (std::nothrow) State::Segment;
  auto* second = new (std::nothrow) State::Segment;
  auto* state = first && second ? new (std::nothrow) State(first, second) : nullptr;
  if (!state) {
    delete first;
    delete second;
    return nullptr;
  }
  try {
    if (name) {
      state->name = name;
      state->named = true;
    }
  } catch (const std::bad_alloc&) {
    delete state;
    return nullptr;
  }
  if (!state->wake.Valid()) {
    delete state;
    return nullptr;
  }
  return state;
}

QELThrMessage** QELThrMessageQueue::State::TakeArray(std::uint64_t n, std::uint64_t limit,
                                                     std::size_t* count,
                                                     std::vector<std::uint64_t>* keys) {
  *count = 0;
  QELMutexLock lock(mutex);
  SampleDepth();
  n = std::min(n, WaitingBefore(limit));
  try {
    if (keys) keys->reserve(n);
  } catch (const std::bad_alloc&) {
    keys = nullptr;  // the trace goes without these flows' ends
  }
  // An array of pointers: sizeof(QELThrMessage*) is its element's size.
  // NOLINTNEXTLINE(bugprone-sizeof-expression)
  const std::size_t bytes = (n + 1) * sizeof(QELThrMessage*);
  auto** array = n ? static_cast<QELThrMessage**>(std::malloc(bytes)) : nullptr;
  if (array) {
    while (*count < n) {
      QELThrMessage* message = TakeFront(limit);
      if (!message) break;
      array[(*count)++] = message;
      if (keys) keys->push_back(takenKey);
    }
    array[*count] = nullptr;
    CountTaken();
  }
  SettleIfEmpty();
  if (array && *count == 0) std::free(std::exchange(array, nullptr));
  return array;
}

#if defined(QEL_CHECK_THREAD_RULES)
QELThrMessageQueue::State::Consumer::Consumer(State& state) : _state(state) {
  const QELThreads::ThreadId me = QELThreads::GetCurrentThreadId();
  QELThreads::ThreadId none = 0;
  if (!state.consumer.compare_exchange_strong(none, me, std::memory_order_relaxed) && none != me) {
    QELDiagnosticLine(2,
                      "QELThrMessageQueue::WaitFromThrMessageQ called from thread %llu while "
                      "thread %llu drains the queue: one consumer at a time",
                      static_cast<unsigned long long>(me), static_cast<unsigned long long>(none));
    std::abort();
  }
  ++state.consumerDepth;
}

QELThrMessageQueue::State::Consumer::~Consumer() {
  if (--_state.consumerDepth == 0) _state.consumer.store(0, std::memory_order_relaxed);
}
#endif
