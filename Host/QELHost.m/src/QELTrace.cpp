// The trace recorder: the threads' buffers, the chunks of fixed-size events
// they take from the bound, the start of a trace and the trace points. The
// stop writes the file (QELTraceFile.cpp).
#include "QELTrace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "QELDiagnostics.h"
#include "QELPlatform.h"
#include "QELThreads.h"
#include "QELTraceRecorder.h"

std::atomic<bool> QELTraceEnabled{false};

namespace qelhost::trace {

std::atomic<bool> gStampsAreTicks{true};

Recorder& TheRecorder() {
  static auto* recorder = new Recorder;  // lives until the process ends
  return *recorder;
}

}  // namespace qelhost::trace

using namespace qelhost::trace;

namespace {

// A build without trace points starts no trace.
#ifdef QEL_NO_TRACE_POINTS
constexpr bool kTracePointsBuilt = false;
#else
constexpr bool kTracePointsBuilt = true;
#endif

bool KernelClockIsTicks() {
  std::FILE* f =
      std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (!f) return false;
  char name[32] = "";
  const bool tsc = std::fgets(name, sizeof name, f) && std::strcmp(name, "tsc\n") == 0;
  std::fclose(f);
  return tsc;
}

// Copies `from`, cut to what fits. A cut never splits a UTF-8 character:
// when the first byte left out continues one, the bytes of that character
// already copied go too.
void CopyName(char (&to)[31], const char* from) {
  std::size_t n = 0;
  if (from) {
    for (; n + 1 < sizeof to && from[n]; ++n) to[n] = from[n];
    const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; };
    std::size_t lead = n;
    while (lead > 0 && n - lead < 3 && continues(from[lead])) --lead;
    if (lead < n && static_cast<unsigned char>(from[lead]) >= 0xc0) n = lead;
  }
  to[n] = '\0';
}

// The bound is shared by use: each thread takes chunks from it as it
// records, its first small and each next one twice the last, so that a
// thread that records once costs little and the one that records most
// holds most. Once the bound is spent, the oldest full chunk, whoever's it
// is, goes to make room. The largest chunks are a 64th of the bound, up
// to kLargestEvents: large enough that a thread takes the recorder's mutex
// once every thousand events, small enough that what goes at a time is a
// small part of the trace.
constexpr std::uint32_t kFirstEvents = 16;
constexpr std::uint32_t kLargestEvents = 1024;
constexpr std::size_t kDefaultMiB = 64;

std::uint32_t LargestEvents(std::size_t bound) {
  return static_cast<std::uint32_t>(
      std::clamp<std::size_t>(bound / 64 / sizeof(Event), kFirstEvents, kLargestEvents));
}

// Reached without a call (initial-exec): the few bytes fit in the static
// block even when the library is opened after the program started.
[[gnu::tls_model("initial-exec")]] thread_local Buffer* tBuffer = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool tEnded = false;  // its exit hook ran
[[gnu::tls_model("initial-exec")]] thread_local QELTraceDelivery* tDelivery = nullptr;

// Frees a chunk that is in no list, and gives its bytes back to the bound.
void FreeChunk(Recorder& r, Chunk* chunk) QEL_REQUIRES(r.mutex) {
  r.held -= Chunk::Bytes(chunk->capacity);
  delete chunk;
}

// Frees a buffer that holds no chunk.
void FreeBuffer(Recorder& r, Buffer* buffer) QEL_REQUIRES(r.mutex) {
  r.droppedWithThreads += buffer->dropped;
  r.held -= sizeof(Buffer);
  const std::size_t slot = buffer->slot;
  r.buffers[slot] = std::move(r.buffers.back());
  r.buffers[slot]->slot = slot;
  r.buffers.pop_back();
}

// Takes the oldest full chunk from its thread's events, and frees the
// buffer of an ended thread with its last chunk. The chunk's bytes still
// count: the caller frees it or makes it another's.
Chunk* TakeOldest(Recorder& r) QEL_REQUIRES(r.mutex) {
  Chunk* chunk = r.oldest;
  r.oldest = chunk->next;
  if (!r.oldest) r.newest = nullptr;
  Buffer* owner = chunk->owner;
  owner->dropped += chunk->used;
  --owner->chunks;
  if (owner->ended && owner->chunks == 0) FreeBuffer(r, owner);
  return chunk;
}

// Makes room for `bytes` more within the bound; false when the rest of it
// is in chunks being written, or in buffers.
bool MakeRoom(Recorder& r, std::size_t bytes) QEL_REQUIRES(r.mutex) {
  while (r.held + bytes > r.bound && r.oldest) FreeChunk(r, TakeOldest(r));
  return r.held + bytes <= r.bound;
}

// A chunk of `events` for `buffer`, counted in the bound; null when there
// is no room or no memory. Once the bound is spent, the oldest chunk is
// most often of the same size: it is emptied and given, memory the
// recorder has already touched, with no allocation.
Chunk* MakeChunk(Recorder& r, Buffer* buffer, std::uint32_t events) QEL_REQUIRES(r.mutex) {
  const std::size_t bytes = Chunk::Bytes(events);
  if (r.held + bytes > r.bound && r.oldest && r.oldest->capacity == events) {
    Chunk* chunk = TakeOldest(r);
    chunk->next = nullptr;
    chunk->owner = buffer;
    chunk->used = 0;
    ++buffer->chunks;
    return chunk;
  }
  if (!MakeRoom(r, bytes)) return nullptr;
  Chunk* chunk = nullptr;
  try {
    chunk = new Chunk(buffer, events);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  r.held += bytes;
  ++buffer->chunks;
  return chunk;
}

// Puts a chunk its thread no longer writes at the newest end of the list.
void Seal(Recorder& r, Chunk* chunk) QEL_REQUIRES(r.mutex) {
  (r.newest ? r.newest->next : r.oldest) = chunk;
  r.newest = chunk;
}

// The thread's end: its last chunk, cut to what it holds, joins the full
// ones, and the buffer goes with the last of them. Its thread.
void EndThread(Buffer* buffer) {
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  tBuffer = nullptr;
  tEnded = true;
  buffer->ended = true;
  if (Chunk* chunk = std::exchange(buffer->chunk, nullptr)) {
    Chunk* kept = chunk->used == 0 ? nullptr : chunk;
    if (kept && chunk->used < chunk->capacity) {
      // The bytes go before the smaller copy is made, so it always fits.
      r.held -= Chunk::Bytes(chunk->capacity) - Chunk::Bytes(chunk->used);
      try {
        kept = new Chunk(buffer, chunk->used);
        kept->used = chunk->used;
        std::copy_n(chunk->events.get(), chunk->used, kept->events.get());
        delete chunk;
      } catch (const std::bad_alloc&) {
        r.held += Chunk::Bytes(chunk->capacity) - Chunk::Bytes(chunk->used);
        kept = chunk;
      }
    }
    if (kept) {
      Seal(r, kept);
    } else {
      --buffer->chunks;
      FreeChunk(r, chunk);
    }
  }
  if (buffer->chunks == 0) FreeBuffer(r, buffer);
}

// Ends the thread's buffer when the thread ends. Not for the process's
// initial thread, which ends only in exit(): its thread-local destructors
// run before the handler that writes the file, and its last events (those
// of static destructors) still belong in the trace.
struct ThreadEnd {
  Buffer* buffer = nullptr;
  ~ThreadEnd() {
    if (buffer) EndThread(buffer);
  }
};
thread_local ThreadEnd tEnd;

// The calling thread's buffer, made on its first event; null when it has
// ended, or there is no room or no memory (the event is lost, and
// counted), or no trace runs.
Buffer* ThisThreadBuffer() {
  if (tBuffer) [[likely]]
    return tBuffer;
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (!r.file) return nullptr;
  if (tEnded || !MakeRoom(r, sizeof(Buffer))) {
    ++r.lostWithoutBuffer;
    return nullptr;
  }
  try {
    auto buffer = std::make_unique<Buffer>();
    buffer->index = r.made;
    buffer->slot = r.buffers.size();
    buffer->tid = qelhost::CurrentThreadId();
    // The main thread says so; the others keep the name they were given.
    if (QELThreads::IsMainThread())
      std::snprintf(buffer->threadName, sizeof buffer->threadName, "main");
    else
      qelhost::CurrentThreadName(buffer->threadName, sizeof buffer->threadName);
    r.buffers.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    ++r.lostWithoutBuffer;
    return nullptr;
  }
  ++r.made;
  r.held += sizeof(Buffer);
  tBuffer = r.buffers.back().get();
  if (tBuffer->tid != qelhost::ProcessId()) tEnd.buffer = tBuffer;
  return tBuffer;
}

// Takes the chunk the calling thread records into next, its current one
// being full (or none yet): null when the trace stopped meanwhile, or when
// there is no room or no memory (the event is lost, and counted). Its
// thread, outside its busy mark.
Chunk* NextChunk(Buffer* b) {
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (!r.file) return nullptr;
  std::uint32_t events = kFirstEvents;
  if (Chunk* full = std::exchange(b->chunk, nullptr)) {
    events = std::min(full->capacity * 2, LargestEvents(r.bound));
    Seal(r, full);
  }
  b->chunk = MakeChunk(r, b, events);
  if (!b->chunk) {
    ++b->written;
    ++b->dropped;
  }
  return b->chunk;
}

void Record(EventType type, const char* category, const char* name, std::int64_t ts, std::int64_t a,
            std::uint64_t key) {
  Buffer* b = ThisThreadBuffer();
  if (!b) [[unlikely]]
    return;
  for (;;) {
    b->busy.store(true);
    if (!QELTraceEnabled.load()) [[unlikely]]
      break;
    Chunk* c = b->chunk;
    if (c && c->used < c->capacity) [[likely]] {
      Event& e = c->events[c->used];
      e.ts = ts;
      e.a = a;
      e.key = key;
      e.category = category;
      e.type = type;
      CopyName(e.name, name && *name ? name : category);
      ++c->used;
      ++b->written;
      break;
    }
    b->busy.store(false, std::memory_order_release);
    if (!NextChunk(b)) return;
  }
  b->busy.store(false, std::memory_order_release);
}

// QEL_TRACE_MB, or the default when it is not a positive number.
std::size_t BoundBytes() {
  std::size_t mib = kDefaultMiB;
  if (const char* text = std::getenv("QEL_TRACE_MB")) {
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (*text && *end == '\0' && value > 0 && value < (1LL << 20))
      mib = static_cast<std::size_t>(value);
  }
  return mib << 20;
}

}  // namespace

void qelhost::trace::ReleaseChunks(Recorder& r) {
  while (Chunk* chunk = r.oldest) {
    r.oldest = chunk->next;
    FreeChunk(r, chunk);
  }
  r.newest = nullptr;
  // Backwards, since freeing a buffer moves the last one into its place.
  for (std::size_t i = r.buffers.size(); i-- > 0;) {
    Buffer* b = r.buffers[i].get();
    if (Chunk* chunk = std::exchange(b->chunk, nullptr)) FreeChunk(r, chunk);
    b->chunks = 0;
    if (b->ended) FreeBuffer(r, b);
  }
}

std::int64_t QELTraceNow() {
  return Ticks();
}

int QELTraceStart(const char* path) {
  if (!kTracePointsBuilt || !path || !*path) return -1;
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (r.file) return -1;
  try {
    r.path = path;  // for the stop to name
  } catch (const std::bad_alloc&) {
    return -1;
  }
  r.file = std::fopen(path, "w");
  if (!r.file) {
    const int error = errno;
    QELDiagnosticLine(2, "trace: cannot open '%s': %s", path, std::strerror(error));
    return -1;
  }
  r.bound = BoundBytes();
  // The last stop freed the chunks, and the buffers of the threads that
  // had ended; those of live threads start again empty.
  for (auto& b : r.buffers) {
    b->written = 0;
    b->dropped = 0;
  }
  r.droppedWithThreads = 0;
  r.lostWithoutBuffer = 0;
  r.traces.fetch_add(1, std::memory_order_relaxed);
  static const bool atExit = std::atexit([] { QELTraceStop(); }) == 0;
  (void)atExit;
  gStampsAreTicks.store(KernelClockIsTicks(), std::memory_order_relaxed);
  r.startNs = qelhost::NowNs();
  r.startTicks = Ticks();
  QELTraceEnabled.store(true);
  return 0;
}

QELTraceUsage QELTraceGetUsage() {
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  return {r.bound, r.held, r.buffers.size()};
}

void QELTraceFlowBegin(const char* category, const char* name, std::uint64_t key) {
  if (!QELTraceActive()) return;
  Record(EventType::kFlowStart, category, name, Ticks(), 0, key);
}

void QELTraceFlowDrop(const char* category, const char* why, std::uint64_t key, bool carried) {
  if (!QELTraceActive()) return;
  Record(carried ? EventType::kCarriedDrop : EventType::kDrop, category, why, Ticks(), 0, key);
}

void QELTraceCounter(const char* name, std::int64_t value) {
  if (!QELTraceActive()) return;
  Buffer* b = ThisThreadBuffer();
  if (!b) return;
  // Only this thread uses its buffer's counter cache; a new trace empties it.
  const std::uint64_t trace = TheRecorder().traces.load(std::memory_order_relaxed);
  if (b->countersOf != trace) {
    for (Buffer::Counter& c : b->counters) c = {};
    b->countersOf = trace;
  }
  // Tracks are told apart by their names as recorded, cut.
  char cut[sizeof Buffer::Counter::name];
  CopyName(cut, name);
  Buffer::Counter* slot = nullptr;
  for (Buffer::Counter& c : b->counters)
    if (std::strcmp(c.name, cut) == 0) slot = &c;
  if (slot && slot->value == value) return;
  if (!slot) {
    slot = &b->counters[b->nextCounter++ % std::size(b->counters)];
    std::memcpy(slot->name, cut, sizeof cut);
  }
  slot->value = value;
  Record(EventType::kCounter, "counter", name, Ticks(), 0, static_cast<std::uint64_t>(value));
}

void QELTraceComplete(const char* category, const char* name, std::int64_t begin,
                      const std::uint64_t* keys, std::size_t count) {
  if (!QELTraceActive()) return;
  for (std::size_t i = 0; i < count; ++i)
    Record(EventType::kEndInSlice, category, name, begin, 0, keys[i]);
  Record(EventType::kComplete, category, name, begin, Ticks() - begin, 0);
}

void QELTraceDelivery::Begin(const char* category, const char* name, std::uint64_t key,
                             bool carried) {
  _category = category;
  _key = key;
  _carried = carried;
  _carriedOn = false;
  CopyName(_name, name);
  _outer = tDelivery;
  tDelivery = this;
  _begin = Ticks();
}

void QELTraceDelivery::End() {
  tDelivery = _outer;
  if (!QELTraceActive()) return;
  const EventType type = _carriedOn ? EventType::kComplete
                         : _carried ? EventType::kCarriedDelivery
                                    : EventType::kDelivery;
  Record(type, _category, _name, _begin, Ticks() - _begin, _key);
}

std::uint64_t QELTraceDelivery::CarryOn(const char* why) {
  QELTraceDelivery* d = tDelivery;
  if (!d || d->_carriedOn || !QELTraceActive()) return 0;
  Buffer* b = ThisThreadBuffer();
  if (!b) return 0;
  d->_carriedOn = true;
  if (d->_carried) {
    // Deferred again: the step keeps the flow's id.
    Record(EventType::kCarryAgain, d->_category, why, Ticks(), 0, d->_key);
    return d->_key;
  }
  // Unique among all threads' carried flows, and above the ids that the
  // file gives the others.
  const std::uint64_t flow = (b->index + 1) << 40 | ++b->carried;
  Record(EventType::kCarry, d->_category, why, Ticks(), static_cast<std::int64_t>(flow), d->_key);
  return flow;
}
