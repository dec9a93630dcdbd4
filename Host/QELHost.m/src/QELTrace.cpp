// The trace recorder: per-thread rings of fixed-size events, the start of a
// trace and the trace points. The stop writes the file (QELTraceFile.cpp).
#include "QELTrace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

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

void CopyName(char (&to)[31], const char* from) {
  std::size_t n = 0;
  if (from)
    for (; n + 1 < sizeof to && from[n]; ++n) to[n] = from[n];
  to[n] = '\0';
}

// The bound is shared out by thread: the first 16 buffers take half of it,
// the next 16 a quarter, and so on, so that any number of threads has a
// buffer (of at least kLeastEvents), each keeping its newest events.
constexpr std::size_t kBuffersPerShare = 16;
constexpr std::size_t kLeastEvents = 64;
constexpr std::size_t kDefaultMiB = 64;

std::size_t RingEvents(std::size_t bound, std::size_t index) {
  const std::size_t halvings = std::min<std::size_t>(index / kBuffersPerShare + 1, 40);
  return std::max(bound / kBuffersPerShare / sizeof(Event) >> halvings, kLeastEvents);
}

// Reached without a call (initial-exec): the few bytes fit in the static
// block even when the library is opened after the program started.
[[gnu::tls_model("initial-exec")]] thread_local Buffer* tBuffer = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local QELTraceDelivery* tDelivery = nullptr;

// The calling thread's buffer, made on its first event; null when memory
// runs out.
Buffer* ThisThreadBuffer() {
  if (tBuffer) [[likely]]
    return tBuffer;
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  try {
    auto buffer = std::make_unique<Buffer>();
    buffer->index = r.buffers.size();
    buffer->ring.resize(RingEvents(r.bound, buffer->index));
    buffer->tid = qelhost::CurrentThreadId();
    // The main thread says so; the others keep the name they were given.
    if (QELThreads::IsMainThread())
      std::snprintf(buffer->threadName, sizeof buffer->threadName, "main");
    else
      qelhost::CurrentThreadName(buffer->threadName, sizeof buffer->threadName);
    tBuffer = buffer.get();
    r.buffers.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return tBuffer;
}

void Record(char type, const char* category, const char* name, std::int64_t ts, std::int64_t a,
            std::uint64_t key) {
  Buffer* b = ThisThreadBuffer();
  if (!b) [[unlikely]] {
    TheRecorder().lostWithoutBuffer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  b->busy.store(true);
  if (QELTraceEnabled.load()) [[likely]] {
    Event& e = b->ring[b->written % b->ring.size()];
    e.ts = ts;
    e.a = a;
    e.key = key;
    e.category = category;
    e.type = type;
    CopyName(e.name, name && *name ? name : category);
    ++b->written;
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

std::int64_t QELTraceNow() {
  return Ticks();
}

int QELTraceStart(const char* path) {
  if (!kTracePointsBuilt || !path || !*path) return -1;
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (r.file) return -1;
  r.file = std::fopen(path, "w");
  if (!r.file) return -1;
  r.bound = BoundBytes();
  try {
    for (auto& b : r.buffers) {
      b->ring.assign(RingEvents(r.bound, b->index), Event{});
      b->written = 0;
    }
  } catch (const std::bad_alloc&) {
    std::fclose(r.file);
    r.file = nullptr;
    return -1;
  }
  r.lostWithoutBuffer.store(0);
  r.traces.fetch_add(1, std::memory_order_relaxed);
  static const bool atExit = std::atexit([] { QELTraceStop(); }) == 0;
  (void)atExit;
  gStampsAreTicks.store(KernelClockIsTicks(), std::memory_order_relaxed);
  r.startNs = qelhost::NowNs();
  r.startTicks = Ticks();
  QELTraceEnabled.store(true);
  return 0;
}

void QELTraceFlowBegin(const char* category, const char* name, std::uint64_t key) {
  if (!QELTraceActive()) return;
  Record('s', category, name, Ticks(), 0, key);
}

void QELTraceFlowDrop(const char* category, const char* why, std::uint64_t key, bool carried) {
  if (!QELTraceActive()) return;
  Record(carried ? 'u' : 'k', category, why, Ticks(), 0, key);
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
  Buffer::Counter* slot = nullptr;
  for (Buffer::Counter& c : b->counters)
    if (std::strncmp(c.name, name, sizeof c.name - 1) == 0) slot = &c;
  if (slot && slot->value == value) return;
  if (!slot) {
    slot = &b->counters[b->nextCounter++ % std::size(b->counters)];
    CopyName(slot->name, name);
  }
  slot->value = value;
  Record('C', "counter", name, Ticks(), 0, static_cast<std::uint64_t>(value));
}

void QELTraceComplete(const char* category, const char* name, std::int64_t begin,
                      const std::uint64_t* keys, std::size_t count) {
  if (!QELTraceActive()) return;
  for (std::size_t i = 0; i < count; ++i) Record('e', category, name, begin, 0, keys[i]);
  Record('X', category, name, begin, Ticks() - begin, 0);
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
  const char type = _carriedOn ? 'X' : _carried ? 'U' : 'K';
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
    Record('T', d->_category, why, Ticks(), 0, d->_key);
    return d->_key;
  }
  // Unique among all threads' carried flows, and above the ids that the
  // file gives the others.
  const std::uint64_t flow = (b->index + 1) << 40 | ++b->carried;
  Record('B', d->_category, why, Ticks(), static_cast<std::int64_t>(flow), d->_key);
  return flow;
}
