// The host's platform layer: the wake-up descriptor, the descriptor
// poller, the clock, threads and processes, futex waits, process-wide
// memory barriers, memory pages and the loading of libraries, chosen here
// once (eventfd, epoll, gettid, futex, membarrier, mmap and dlopen on
// Linux).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// Milliseconds, and nanoseconds, of the same monotonic clock. Any thread.
std::int64_t NowMs();
std::int64_t NowNs();

// The end of a wait of `timeoutMs` milliseconds from when it is made; a
// negative timeout waits for ever, and 0 only polls.
class Deadline {
 public:
  static Deadline FromTimeout(int timeoutMs) {
    return Deadline(timeoutMs < 0 ? kForever : NowMs() + timeoutMs);
  }
  // The milliseconds left, 0 once it has passed; -1 for ever.
  int LeftMs() const {
    if (_atMs == kForever) return -1;
    const std::int64_t left = _atMs - NowMs();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  static constexpr std::int64_t kForever = -1;
  explicit Deadline(std::int64_t atMs) : _atMs(atMs) {}
  std::int64_t _atMs;  // on the clock of NowMs, or kForever
};

// The calling thread's kernel thread id, the process's id (that of its
// initial thread), and the calling thread's name into `out` (`size` bytes,
// terminated; left alone when it cannot be had). Any thread.
long CurrentThreadId();
long ProcessId();
void CurrentThreadName(char* out, std::size_t size);
// Opens `path` for writing, made or emptied, without following a symbolic
// link in its last component; null when it cannot (errno says why). Any
// thread.
std::FILE* CreateFileNoFollow(const char* path);

// Lets another thread run, for a wait that another thread ends shortly.
// Any thread.
void Yield();

// Sleeps while `*word` holds `expected` (or until woken for no reason);
// wakes one thread that sleeps on `word`. For words of this process only.
// Any thread.
void FutexWait(int* word, int expected);
void FutexWakeOne(int* word);

// Makes every thread of this process that runs at the time execute a full
// memory barrier before the call returns (membarrier's private expedited
// command), as if each had issued one itself: a thread that orders a store
// before a load with a compiler barrier alone is then ordered against the
// caller's own store and load around the call. Gives false, and does
// nothing, when the kernel cannot; it gives the same answer every time.
// Any thread.
bool ProcessMemoryBarrier();

// Maps `bytes` of zeroed, private read-write memory, or null; unmaps a
// range of mapped pages. Any thread.
void* MapPages(std::size_t bytes);
void UnmapPages(void* at, std::size_t bytes);

// Loads the shared library `file` (a name the loader searches for, or a
// path) with its symbols resolved now and kept to itself; null when it
// cannot. The library stays loaded. Any thread.
void* OpenLibrary(const char* file);
// The address of `symbol` in a library that OpenLibrary gave, or null.
void* LibrarySymbol(void* library, const char* symbol);
// The path of the loaded file that holds `address`, or null.
const char* FileHolding(const void* address);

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

// Tells the processor that the calling thread spins, waiting for another:
// it yields the core's resources to the core's other thread for a moment.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace qelhost
