// The trace's shared state: the events as recorded, the chunks that hold
// them, the threads' buffers and the recorder that holds them all. Private
// to QELTrace.cpp, which records and starts a trace, and QELTraceFile.cpp,
// which stops it and writes the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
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

// What an event records. One byte, so that an event stays one cache line.
enum class EventType : char {
  kComplete = 'X',         // a complete event (a = duration)
  kFlowStart = 's',        // a flow of `key` starts, in a slice of its own
  kDelivery = 'K',         // a delivery (a = duration) that ends the flow of `key`
  kDrop = 'k',             // the flow of `key` ends without a delivery, in a slice of its own
  kEndInSlice = 'e',       // the flow of `key` ends inside the slice that encloses it
  kCarry = 'B',            // the flow of `key` is carried on as flow `a`: a step
  kCarryAgain = 'T',       // the carried flow `key` is carried on again: a step
  kCarriedDelivery = 'U',  // a delivery (a = duration) that ends the carried flow `key`
  kCarriedDrop = 'u',      // the carried flow `key` ends without a delivery, in a slice of its own
  kCounter = 'C',          // a counter's value (`key`, as the bits of an int64)
};

// One event as recorded; the name is copied, cut to what fits.
struct Event {
  std::int64_t ts;
  std::int64_t a;
  std::uint64_t key;
  const char* category;  // always a literal
  EventType type;
  char name[31];
};
static_assert(sizeof(Event) == 64);

struct Buffer;

// A run of one thread's events, oldest first. Its thread writes events
// into it until it is full, then hands it to the recorder's list of full
// chunks and takes another; the oldest of the list goes when the bound
// needs room. On a cache line of its own, since its thread writes `used`
// at each event.
struct alignas(64) Chunk {
  Chunk(Buffer* buffer, std::uint32_t count)
      : owner(buffer), capacity(count), events(new Event[count]) {}
  // The bytes of the bound a chunk of `count` events takes.
  static std::size_t Bytes(std::size_t count) { return sizeof(Chunk) + count * sizeof(Event); }

  Chunk* next = nullptr;  // in the list of full chunks: the next newer
  Buffer* owner;
  std::uint32_t capacity;
  std::uint32_t used = 0;  // written by its thread while it records into it
  std::unique_ptr<Event[]> events;
};

// A thread's buffer: the chunk it records into, and what only that thread
// uses while it records (the carried flows' count, the counter cache). A
// thread makes its buffer with its first event; when it ends, its last
// chunk joins the full ones, and the buffer goes with the last of its
// chunks, so that its events keep their track in the file.
//
// Memory ordering: the thread marks the buffer busy, then reads that a
// trace runs (both sequentially consistent) before it writes an event,
// and clears `busy` with release after; the stop clears the flag first,
// then reads each buffer only once `busy` is clear (acquire), so it sees
// every event whole and none is written meanwhile. The thread takes a new
// chunk, and the recorder takes full chunks away, under the recorder's
// mutex, outside the busy marks. On cache lines of its own, since its
// thread writes `busy` and `written` at each event.
struct alignas(64) Buffer {
  Chunk* chunk = nullptr;  // the one being written; null before the first event
  std::atomic<bool> busy{false};
  // Written by its thread while busy, or under the mutex; read by the
  // recorder under the mutex.
  std::uint64_t written = 0;  // events recorded in this trace
  // Under the recorder's mutex.
  std::uint64_t dropped = 0;  // of them, those that went for room, or found none
  std::size_t chunks = 0;     // its chunks in the trace, full or not
  bool ended = false;         // its thread ended
  std::size_t slot = 0;       // its place among the recorder's buffers
  // Set when it is made.
  std::uint64_t index = 0;  // buffers made before it: its track's order, its flows' high bits
  long tid = 0;
  char threadName[32] = {};
  // Its thread's own.
  std::uint64_t carried = 0;  // carried flows made so far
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

// The trace's state, behind `mutex`: the buffers, the full chunks, the
// bound and what it holds, the file, and the clock readings at start. A
// trace runs while `file` is set.
struct Recorder {
  QELMutex mutex;
  // Those of live threads, and of ended ones with chunks kept.
  std::vector<std::unique_ptr<Buffer>> buffers QEL_GUARDED_BY(mutex);
  Chunk* oldest QEL_GUARDED_BY(mutex) = nullptr;  // the full chunks, oldest first
  Chunk* newest QEL_GUARDED_BY(mutex) = nullptr;
  std::size_t bound QEL_GUARDED_BY(mutex) = 0;   // bytes
  std::size_t held QEL_GUARDED_BY(mutex) = 0;    // bytes of the chunks and buffers
  std::uint64_t made QEL_GUARDED_BY(mutex) = 0;  // buffers made
  // Events of ended threads whose every chunk went, in this trace.
  std::uint64_t droppedWithThreads QEL_GUARDED_BY(mutex) = 0;
  std::FILE* file QEL_GUARDED_BY(mutex) = nullptr;
  std::string path QEL_GUARDED_BY(mutex);
  std::int64_t startNs QEL_GUARDED_BY(mutex) = 0;
  std::int64_t startTicks QEL_GUARDED_BY(mutex) = 0;
  // Events of threads that could have no buffer, in this trace.
  std::uint64_t lostWithoutBuffer QEL_GUARDED_BY(mutex) = 0;
  std::atomic<std::uint64_t> traces{0};  // traces started
};

// The process's recorder. Any thread.
Recorder& TheRecorder();

// Frees every chunk, and the buffers of ended threads; the others wait,
// empty, for the next trace. Under the recorder's mutex, with no trace
// running.
void ReleaseChunks(Recorder& r) QEL_REQUIRES(r.mutex);

}  // namespace qelhost::trace
