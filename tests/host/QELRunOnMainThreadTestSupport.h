// What the closure tests and their stress tests share: a record of what
// became of one closure, and a move-only token that the closure captures and
// that writes down, when it goes, where the closure was destroyed.
#pragma once

#include <atomic>
#include <utility>

#include "QELThreads.h"

namespace closuretest {

// What became of one closure: how often it ran, where, and how often and
// where its token was destroyed. Written by whichever thread runs or ends
// the closure, read after the test has synchronized with it.
struct Fate {
  std::atomic<int> runs{0};
  std::atomic<int> destructions{0};
  std::atomic<QELThreads::ThreadId> ranOn{0};
  std::atomic<QELThreads::ThreadId> destroyedOn{0};

  void Ran() {
    ranOn.store(QELThreads::GetCurrentThreadId(), std::memory_order_relaxed);
    runs.fetch_add(1, std::memory_order_relaxed);
  }
};

// Move-only: only the token that holds the fate writes it down when it
// goes, so that a closure's moved-from copies count for nothing.
class Token {
 public:
  explicit Token(Fate* fate) : _fate(fate) {}
  Token(Token&& other) noexcept : _fate(std::exchange(other._fate, nullptr)) {}
  Token& operator=(Token&&) = delete;
  ~Token() {
    if (!_fate) return;
    _fate->destroyedOn.store(QELThreads::GetCurrentThreadId(), std::memory_order_relaxed);
    _fate->destructions.fetch_add(1, std::memory_order_relaxed);
  }

  Fate* Get() const { return _fate; }

 private:
  Fate* _fate;
};

}  // namespace closuretest
