// The trace's shared state: the events as recorded, the threads' buffers and
// the recorder that holds them. Private to QELTrace.cpp, which records and
// starts a trace, and QELTraceFile.cpp, which stops it and writes the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "QELPlatform.h"
#include "QELThreads.h"

namespace qelhost::trace {

// The event stamps are ticks, converted to the clock's nanoseconds when
// the file is written, from readings of both taken at start and stop. The
// two ends of a flow are stamped on different CPUs, so ticks serve only
// where the kernel keeps the CPUs' time-stamp counters in step (its clock
// source is the counter); elsewhere the stamps are the clock's nanoseconds.
//
// Memory ordering: set by a start before it enables the trace, and read
// relaxed by the trace points, which record only once they see it enabled.
extern std::atomic<bool> gStampsAreTicks;

// An event's stamp, now. Any thread.
inline std::int64_t Ticks() {
  return gStampsAreTicks.load(std::memory_order_relaxed) ? qelhost::Ticks() : qelhost::NowNs();
}

// One event as recorded; the name is copied, cut to what fits.
//   'X' complete (a = duration)
//   's' a flow of `key` starts, in a slice of its own
//   'K' a delivery (a = duration) that ends the flow of `key`
//   'k' the flow of `key` ends without a delivery, in a slice of its own
//   'e' the flow of `key` ends inside the slice that encloses it
//   'B' the flow of `key` is carried on as flow `a`: a step
//   'T' the carried flow `key` is carried on again: a step
//   'U' a delivery (a = duration) that ends the carried flow `key`
//   'u' the carried flow `key` ends without a delivery, in a slice of its own
//   'C' a counter's value (`key`, as the bits of an int64)
struct Event {
  std::int64_t ts;
  std::int64_t a;
  std::uint64_t key;
  const char* category;  // always a literal
  char type;
  char name[31];
};
static_assert(sizeof(Event) == 64);

// A thread's ring, and what only that thread uses while it records (the
// carried flows' count, the counter cache). The start and the stop reset
// and read it.
//
// Memory ordering: the thread marks the ring busy, then reads that a trace
// runs (both sequentially consistent) before it writes an event, and clears
// `busy` with release after; the stop clears the flag first, then reads
// each ring only once `busy` is clear (acquire), so it sees every event
// whole and none is written meanwhile.
struct Buffer {
  std::vector<Event> ring;
  std::uint64_t written = 0;
  std::atomic<bool> busy{false};
  std::uint64_t index = 0;    // among the buffers: the high bits of its carried flows
  std::uint64_t carried = 0;  // carried flows made so far
  long tid = 0;
  char threadName[32] = {};
  // The last value recorded per counter track, for the few tracks a
  // thread writes.
  struct Counter {
    char name[31];
    std::int64_t value;
  };
  Counter counters[4] = {};
  std::size_t nextCounter = 0;
  std::uint64_t countersOf = 0;  // the trace the cache belongs to
};

// The trace's state, behind `mutex`: the buffers (never freed, so that a
// thread's pointer to its own stays valid; each trace resets them), the
// file, the bound and the clock readings at start.
struct Recorder {
  QELMutex mutex;
  std::vector<std::unique_ptr<Buffer>> buffers QEL_GUARDED_BY(mutex);
  std::size_t bound QEL_GUARDED_BY(mutex) = 0;
  std::FILE* file QEL_GUARDED_BY(mutex) = nullptr;
  std::int64_t startNs QEL_GUARDED_BY(mutex) = 0;
  std::int64_t startTicks QEL_GUARDED_BY(mutex) = 0;
  std::atomic<std::uint64_t> lostWithoutBuffer{0};
  std::atomic<std::uint64_t> traces{0};  // traces started
};

// The process's recorder. Any thread.
Recorder& TheRecorder();

}  // namespace qelhost::trace
