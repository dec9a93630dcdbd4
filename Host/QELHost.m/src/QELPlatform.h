// The host's platform layer: the wake-up descriptor and the descriptor
// poller, chosen here once (eventfd and epoll on Linux).
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace qelhost {

// A descriptor that is readable while signalled. Signal from any thread;
// Drain on the consumer, until the descriptor is no longer readable.
class WakeFd {
 public:
  WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  ~WakeFd();

  bool Valid() const { return _fd >= 0; }
  int Fd() const { return _fd; }
  // Any thread. Retries on EINTR.
  void Signal() const;
  // Consumer thread. Clears the signal (one read, retried on EINTR).
  void Drain() const;
  // Waits until readable, up to `timeoutMs` (-1: for ever). True when readable.
  bool WaitReadable(int timeoutMs) const;

 private:
  int _fd;
};

// Readiness of descriptors for reading: level-triggered, but for the
// wake-up descriptors watched for their signals.
class Poller {
 public:
  struct Event {
    int fd;
  };

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  bool Valid() const { return _fd >= 0; }
  // The epoll descriptor: readable while a watched descriptor is.
  int Fd() const { return _fd; }
  // Starts watching `fd`, or refreshes the watch when the descriptor number
  // was closed and opened again. False when it cannot be watched.
  bool Watch(int fd);
  // Starts watching the wake-up descriptor `fd` edge-triggered: each signal
  // is reported once, to the next wait, whether or not the descriptor was
  // drained, so that its consumer need never read it. False when it cannot
  // be watched.
  bool WatchSignals(int fd);
  void Unwatch(int fd);
  // Waits up to `timeoutMs` (-1: for ever) and fills `events`. Gives the
  // count, 0 on timeout or interruption, -1 on failure.
  int Wait(Event* events, int capacity, int timeoutMs);

 private:
  int _fd;
};

// Milliseconds, and nanoseconds, of the same monotonic clock.
std::int64_t NowMs();
std::int64_t NowNs();

// A stamp for measuring spans at a third of the clock's cost: the
// time-stamp counter where there is one, the clock's nanoseconds elsewhere.
inline std::int64_t Ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return static_cast<std::int64_t>(__rdtsc());
#else
  return NowNs();
#endif
}
// Nanoseconds per tick, as measured since the host library was loaded.
double NsPerTick();

}  // namespace qelhost
