// The trace recorder: per-thread rings of fixed-size events, written as one
// Chrome trace-event JSON file when the trace stops.
#include "QELTrace.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QELPlatform.h"
#include "QELThreads.h"

std::atomic<bool> QELTraceEnabled{false};

namespace {

// A build without trace points starts no trace.
#ifdef QEL_NO_TRACE_POINTS
constexpr bool kTracePointsBuilt = false;
#else
constexpr bool kTracePointsBuilt = true;
#endif

// The event stamps are ticks, converted to the clock's nanoseconds when
// the file is written, from readings of both taken at start and stop. The
// two ends of a flow are stamped on different CPUs, so ticks serve only
// where the kernel keeps the CPUs' time-stamp counters in step (its clock
// source is the counter); elsewhere the stamps are the clock's nanoseconds.
//
// Memory ordering: set by a start before it enables the trace, and read
// relaxed by the trace points, which record only once they see it enabled.
std::atomic<bool> gStampsAreTicks{true};

bool KernelClockIsTicks() {
  std::FILE* f =
      std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (!f) return false;
  char name[32] = "";
  const bool tsc = std::fgets(name, sizeof name, f) && std::strcmp(name, "tsc\n") == 0;
  std::fclose(f);
  return tsc;
}

std::int64_t Ticks() {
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

Recorder& TheRecorder() {
  static auto* recorder = new Recorder;  // lives until the process ends
  return *recorder;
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

void WriteString(std::FILE* f, const char* text) {
  std::fputc('"', f);
  for (const char* c = text; *c;) {
    // Runs of characters that need no escape go out whole.
    std::size_t plain = 0;
    for (; c[plain] && c[plain] != '"' && c[plain] != '\\' &&
           static_cast<unsigned char>(c[plain]) >= 0x20;
         ++plain) {
    }
    std::fwrite(c, 1, plain, f);
    c += plain;
    if (!*c) break;
    const auto u = static_cast<unsigned char>(*c++);
    if (u < 0x20)
      std::fprintf(f, "\\u%04x", u);
    else
      std::fprintf(f, "\\%c", u);
  }
  std::fputc('"', f);
}

// Microseconds with nanosecond digits, as the format counts time.
void WriteMicros(std::FILE* f, const char* key, std::int64_t ns) {
  std::fprintf(f, ",\"%s\":%" PRId64 ".%03" PRId64, key, ns / 1000, ns % 1000);
}

// An event kept for the file, its stamps in nanoseconds; `flow` is the id
// its flow has in the file, 0 when it has none there (its other end is not
// in the trace).
struct Kept {
  const Event* event;
  std::int64_t ts, dur;
  std::uint64_t flow;
};

void WriteSlice(std::FILE* f, const Kept& k, long pid, long tid, std::int64_t dur) {
  std::fprintf(f, ",\n{\"ph\":\"X\",\"pid\":%ld,\"tid\":%ld,\"cat\":", pid, tid);
  WriteString(f, k.event->category);
  std::fputs(",\"name\":", f);
  WriteString(f, k.event->name);
  WriteMicros(f, "ts", k.ts);
  WriteMicros(f, "dur", dur);
  std::fputc('}', f);
}

void WriteFlow(std::FILE* f, const Kept& k, char phase, long pid, long tid) {
  std::fprintf(f, ",\n{\"ph\":\"%c\",\"pid\":%ld,\"tid\":%ld,\"cat\":\"flow\",\"name\":", phase,
               pid, tid);
  WriteString(f, k.event->category);
  std::fprintf(f, ",\"id\":%" PRIu64, k.flow);
  WriteMicros(f, "ts", k.ts);
  if (phase != 's') {
    std::fputs(",\"bp\":\"e\",\"args\":{\"at\":", f);
    WriteString(f, k.event->name);
    std::fputc('}', f);
  }
  std::fputc('}', f);
}

// A flow starts inside a slice of its own, one nanosecond long, since a
// flow event shows only where a slice encloses it; so does an end without
// a delivery. Steps and other ends bind to the slice that encloses them.
void WriteEvent(std::FILE* f, const Kept& k, long pid, long tid) {
  const Event& e = *k.event;
  switch (e.type) {
    case 'C':
      std::fprintf(f, ",\n{\"ph\":\"C\",\"pid\":%ld,\"tid\":%ld,\"name\":", pid, tid);
      WriteString(f, e.name);
      WriteMicros(f, "ts", k.ts);
      std::fprintf(f, ",\"args\":{\"value\":%" PRId64 "}}", static_cast<std::int64_t>(e.key));
      return;
    case 'X':
      WriteSlice(f, k, pid, tid, k.dur);
      return;
    case 's':
    case 'k':
    case 'u':
      WriteSlice(f, k, pid, tid, 1);
      if (k.flow != 0) WriteFlow(f, k, e.type == 's' ? 's' : 'f', pid, tid);
      return;
    case 'K':
    case 'U':
      WriteSlice(f, k, pid, tid, k.dur);
      if (k.flow != 0) WriteFlow(f, k, 'f', pid, tid);
      return;
    case 'e':
    case 'B':
    case 'T':
      if (k.flow != 0) WriteFlow(f, k, e.type == 'e' ? 'f' : 't', pid, tid);
      return;
    default:
      return;
  }
}

// Gives each flow whose two ends are both kept its id in the file: a
// start pairs with the first take of the same key after it (a key is in
// one queue at most once at a time); a carried flow keeps the id its step
// gave it, and its delivery pairs with that step.
void PairFlows(std::vector<std::vector<Kept>>& threads) {
  struct Ref {
    Kept* kept;
    int rank;  // at one stamp a start comes before the take
  };
  std::vector<Ref> keyed;
  for (auto& thread : threads)
    for (Kept& k : thread) {
      const char t = k.event->type;
      if (t == 's') keyed.push_back({&k, 0});
      if (t == 'K' || t == 'k' || t == 'e' || t == 'B') keyed.push_back({&k, 1});
    }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Ref& x, const Ref& y) {
    return x.kept->ts != y.kept->ts ? x.kept->ts < y.kept->ts : x.rank < y.rank;
  });
  std::map<std::pair<std::string_view, std::uint64_t>, Kept*> started;
  std::unordered_set<std::uint64_t> carried;
  std::uint64_t next = 1;
  for (const Ref& ref : keyed) {
    Kept& k = *ref.kept;
    const std::pair<std::string_view, std::uint64_t> key{k.event->category, k.event->key};
    if (ref.rank == 0) {
      started[key] = &k;  // one that was never taken stays without a flow
      continue;
    }
    const auto it = started.find(key);
    if (it == started.end()) continue;
    const std::uint64_t id = k.event->type == 'B' ? static_cast<std::uint64_t>(k.event->a) : next++;
    if (k.event->type == 'B') carried.insert(id);
    it->second->flow = id;
    k.flow = id;
    started.erase(it);
  }
  for (auto& thread : threads)
    for (Kept& k : thread)
      if ((k.event->type == 'U' || k.event->type == 'u' || k.event->type == 'T') &&
          carried.contains(k.event->key))
        k.flow = k.event->key;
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

int QELTraceStop() {
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (!r.file) return -1;
  QELTraceEnabled.store(false);
  const std::int64_t stopTicks = Ticks();
  const std::int64_t stopNs = qelhost::NowNs();
  // Each thread finishes the event it is recording, if any.
  for (auto& b : r.buffers)
    while (b->busy.load()) __builtin_ia32_pause();

  const double nsPerTick =
      stopTicks > r.startTicks
          ? static_cast<double>(stopNs - r.startNs) / static_cast<double>(stopTicks - r.startTicks)
          : 1.0;
  const std::int64_t startNs = r.startNs;
  const std::int64_t startTicks = r.startTicks;
  const auto toNs = [=](std::int64_t ticks) {
    return startNs + static_cast<std::int64_t>(static_cast<double>(ticks - startTicks) * nsPerTick);
  };
  const auto lengthNs = [=](std::int64_t ticks) {
    return static_cast<std::int64_t>(static_cast<double>(ticks) * nsPerTick);
  };
  // What each buffer kept, oldest first; complete events are recorded when
  // they end, so each thread's are sorted by start.
  std::vector<std::vector<Kept>> threads(r.buffers.size());
  std::uint64_t dropped = r.lostWithoutBuffer.load();
  try {
    for (std::size_t i = 0; i < r.buffers.size(); ++i) {
      const Buffer& b = *r.buffers[i];
      const std::size_t capacity = b.ring.size();
      const std::uint64_t kept = std::min<std::uint64_t>(b.written, capacity);
      dropped += b.written - kept;
      for (std::uint64_t n = b.written - kept; n < b.written; ++n) {
        const Event& e = b.ring[n % capacity];
        threads[i].push_back({&e, toNs(e.ts), lengthNs(e.a), 0});
      }
      std::stable_sort(threads[i].begin(), threads[i].end(),
                       [](const Kept& x, const Kept& y) { return x.ts < y.ts; });
    }
    PairFlows(threads);
  } catch (const std::bad_alloc&) {
    threads.clear();
  }

  std::FILE* f = r.file;
  r.file = nullptr;
  const long pid = qelhost::ProcessId();
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", f);
  std::fprintf(
      f, "{\"ph\":\"M\",\"pid\":%ld,\"name\":\"process_name\",\"args\":{\"name\":\"qel\"}}", pid);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    const Buffer& b = *r.buffers[i];
    if (b.written == 0) continue;
    std::fprintf(f, ",\n{\"ph\":\"M\",\"pid\":%ld,\"tid\":%ld,\"name\":\"thread_name\",\"args\":{",
                 pid, b.tid);
    std::fputs("\"name\":", f);
    WriteString(f, b.threadName);
    std::fprintf(f, ",\"dropped_events\":%" PRIu64 "}}", b.written - threads[i].size());
    for (const Kept& k : threads[i]) WriteEvent(f, k, pid, b.tid);
  }
  std::fprintf(f, "\n],\"otherData\":{\"dropped_events\":%" PRIu64 "}}\n", dropped);
  // The rings' memory is held only while a trace runs.
  threads.clear();
  for (auto& b : r.buffers) b->ring = std::vector<Event>();
  const bool written = std::ferror(f) == 0;
  return std::fclose(f) == 0 && written ? 0 : -1;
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
