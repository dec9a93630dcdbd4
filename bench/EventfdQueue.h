// The queue that the descriptor-watching peers drain: a vector handed over
// under a mutex, and an eventfd written only when the vector goes from empty
// to non-empty: the usual way to carry work to a loop that watches descriptors.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "BenchHarness.h"

namespace qelbench {

class EventfdQueue {
 public:
  EventfdQueue() : _fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  EventfdQueue(const EventfdQueue&) = delete;
  EventfdQueue& operator=(const EventfdQueue&) = delete;
  ~EventfdQueue() {
    for (Msg* m : _pending) delete m;
    for (Msg* m : _taken) delete m;
    if (_fd >= 0) close(_fd);
  }

  int Fd() const { return _fd; }

  // Any thread.
  void Put(Msg* message) {
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      wasEmpty = _pending.empty();
      _pending.push_back(message);
    }
    if (wasEmpty) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(_fd, &one, sizeof one);
    }
  }

  // Wakes the consumer, whose next Drain gives true. Any thread.
  void Stop() {
    _stopped.store(true, std::memory_order_relaxed);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(_fd, &one, sizeof one);
  }

  // The consumer, when the descriptor is readable: clears it, then takes
  // every waiting message to `handle`. A message put after the take writes
  // the descriptor again. Gives true when `handle` asked to stop, or Stop
  // was called.
  template <typename Handle>
  bool Drain(Handle handle) {
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(_fd, &value, sizeof value);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _taken.swap(_pending);
    }
    bool stop = false;
    for (Msg* m : _taken) {
      if (handle(m)) stop = true;
    }
    _taken.clear();
    return _stopped.exchange(false, std::memory_order_relaxed) || stop;
  }

 private:
  int _fd;
  std::mutex _mutex;
  std::vector<Msg*> _pending;         // guarded by _mutex
  std::vector<Msg*> _taken;           // the consumer's; kept to reuse its memory
  std::atomic<bool> _stopped{false};  // Stop's request, which Drain takes
};

}  // namespace qelbench
