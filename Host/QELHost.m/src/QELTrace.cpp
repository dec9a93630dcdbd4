// The trace recorder: per-thread rings of fixed-size events, written as one
// Chrome trace-event JSON file when the trace stops.
#include "QELTrace.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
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

// One event as recorded; the name is copied, cut to what fits.
struct Event {
  std::int64_t ts;
  std::int64_t dur;
  std::uint64_t flow;    // a counter's value, as the bits of an int64
  const char* category;  // always a literal
  char type;             // 'X' complete, 's' flow start, 't' flow step, 'f' flow end, 'C' counter
  char name[31];
};
static_assert(sizeof(Event) == 64);

// The most threads whose buffers share the memory bound at full size; the
// events of threads beyond them are dropped, and counted.
constexpr std::size_t kBuffersInBound = 16;
constexpr std::size_t kDefaultMiB = 64;

// A thread's ring. Only its thread writes the events and `written`; the
// stop reads them once the ring is idle (`busy` clear, acquire).
struct Buffer {
  std::vector<Event> ring;
  std::uint64_t written = 0;
  std::atomic<bool> busy{false};
  long tid = 0;
  char threadName[32] = {};
};

// The trace's state, behind `mutex`: the buffers (never freed, so that a
// thread's pointer to its own stays valid; each trace resets them), the
// file and the bound.
struct Recorder {
  QELMutex mutex;
  std::vector<std::unique_ptr<Buffer>> buffers QEL_GUARDED_BY(mutex);
  std::size_t ringEvents QEL_GUARDED_BY(mutex) = 0;
  std::size_t maxBuffers QEL_GUARDED_BY(mutex) = kBuffersInBound;
  std::FILE* file QEL_GUARDED_BY(mutex) = nullptr;
  std::atomic<std::uint64_t> lostWithoutBuffer{0};
  std::atomic<std::uint64_t> nextFlow{1};
};

Recorder& TheRecorder() {
  static auto* recorder = new Recorder;  // lives until the process ends
  return *recorder;
}

thread_local Buffer* tBuffer = nullptr;
thread_local QELTraceDelivery* tDelivery = nullptr;  // innermost under way

// The calling thread's buffer, made on its first event; null when the
// bound allows no more buffers or memory runs out.
Buffer* ThisThreadBuffer() {
  if (tBuffer) return tBuffer;
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (r.buffers.size() >= r.maxBuffers) return nullptr;
  try {
    auto buffer = std::make_unique<Buffer>();
    buffer->ring.resize(r.ringEvents);
    buffer->tid = static_cast<long>(::gettid());
    // The main thread says so; the others keep the name they were given.
    const QELThreads* main = QELThreads::GetMainThread();
    if (main && main->GetThreadId() == QELThreads::GetCurrentThreadId())
      std::snprintf(buffer->threadName, sizeof buffer->threadName, "main");
    else
      pthread_getname_np(pthread_self(), buffer->threadName, sizeof buffer->threadName);
    tBuffer = buffer.get();
    r.buffers.push_back(std::move(buffer));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return tBuffer;
}

void Record(char type, const char* category, const char* name, std::int64_t ts, std::int64_t dur,
            std::uint64_t flow) {
  Buffer* b = ThisThreadBuffer();
  if (!b) {
    TheRecorder().lostWithoutBuffer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  b->busy.store(true);
  if (QELTraceEnabled.load() && !b->ring.empty()) {
    Event& e = b->ring[b->written % b->ring.size()];
    e.ts = ts;
    e.dur = dur;
    e.flow = flow;
    e.category = category;
    e.type = type;
    std::snprintf(e.name, sizeof e.name, "%s", name && *name ? name : category);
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
  for (const char* c = text; *c; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (u == '"' || u == '\\')
      std::fprintf(f, "\\%c", *c);
    else if (u < 0x20)
      std::fprintf(f, "\\u%04x", u);
    else
      std::fputc(*c, f);
  }
  std::fputc('"', f);
}

// Microseconds with nanosecond digits, as the format counts time.
void WriteMicros(std::FILE* f, const char* key, std::int64_t ns) {
  std::fprintf(f, ",\"%s\":%" PRId64 ".%03" PRId64, key, ns / 1000, ns % 1000);
}

// A flow starts inside a slice of its own, one nanosecond long, since a
// flow event shows only where a slice encloses it. Steps and ends bind to
// the slice that encloses them (the delivery).
void WriteEvent(std::FILE* f, const Event& e, long pid, long tid) {
  if (e.type == 'C') {
    std::fprintf(f, ",\n{\"ph\":\"C\",\"pid\":%ld,\"tid\":%ld,\"name\":", pid, tid);
    WriteString(f, e.name);
    WriteMicros(f, "ts", e.ts);
    std::fprintf(f, ",\"args\":{\"value\":%" PRId64 "}}", static_cast<std::int64_t>(e.flow));
    return;
  }
  if (e.type == 'X' || e.type == 's') {
    std::fprintf(f, ",\n{\"ph\":\"X\",\"pid\":%ld,\"tid\":%ld,\"cat\":", pid, tid);
    WriteString(f, e.category);
    std::fputs(",\"name\":", f);
    WriteString(f, e.name);
    WriteMicros(f, "ts", e.ts);
    WriteMicros(f, "dur", e.type == 's' ? 1 : e.dur);
    std::fputc('}', f);
  }
  if (e.type == 'X') return;
  std::fprintf(f, ",\n{\"ph\":\"%c\",\"pid\":%ld,\"tid\":%ld,\"cat\":\"flow\",\"name\":", e.type,
               pid, tid);
  WriteString(f, e.category);
  std::fprintf(f, ",\"id\":%" PRIu64, e.flow);
  WriteMicros(f, "ts", e.ts);
  if (e.type != 's') {
    std::fputs(",\"bp\":\"e\",\"args\":{\"at\":", f);
    WriteString(f, e.name);
    std::fputc('}', f);
  }
  std::fputc('}', f);
}

}  // namespace

std::int64_t QELTraceNow() {
  return qelhost::NowNs();
}

int QELTraceStart(const char* path) {
  if (!kTracePointsBuilt || !path || !*path) return -1;
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (r.file) return -1;
  r.file = std::fopen(path, "w");
  if (!r.file) return -1;
  const std::size_t bytes = BoundBytes();
  r.ringEvents = std::max<std::size_t>(bytes / kBuffersInBound / sizeof(Event), 1);
  try {
    for (auto& b : r.buffers) {
      b->ring.assign(r.ringEvents, Event{});
      b->written = 0;
    }
  } catch (const std::bad_alloc&) {
    std::fclose(r.file);
    r.file = nullptr;
    return -1;
  }
  r.lostWithoutBuffer.store(0);
  static const bool atExit = std::atexit([] { QELTraceStop(); }) == 0;
  (void)atExit;
  QELTraceEnabled.store(true);
  return 0;
}

int QELTraceStop() {
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (!r.file) return -1;
  QELTraceEnabled.store(false);
  // Each thread finishes the event it is recording, if any.
  for (auto& b : r.buffers)
    while (b->busy.load()) __builtin_ia32_pause();

  std::FILE* f = r.file;
  r.file = nullptr;
  const long pid = static_cast<long>(::getpid());
  std::uint64_t dropped = r.lostWithoutBuffer.load();
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", f);
  std::fprintf(
      f, "{\"ph\":\"M\",\"pid\":%ld,\"name\":\"process_name\",\"args\":{\"name\":\"qel\"}}", pid);
  std::vector<const Event*> order;
  for (auto& b : r.buffers) {
    const std::size_t capacity = b->ring.size();
    const std::uint64_t kept = std::min<std::uint64_t>(b->written, capacity);
    const std::uint64_t lost = b->written - kept;
    dropped += lost;
    if (b->written == 0) continue;
    std::fprintf(f, ",\n{\"ph\":\"M\",\"pid\":%ld,\"tid\":%ld,\"name\":\"thread_name\",\"args\":{",
                 pid, b->tid);
    std::fputs("\"name\":", f);
    WriteString(f, b->threadName);
    std::fprintf(f, ",\"dropped_events\":%" PRIu64 "}}", lost);
    // Complete events are recorded when they end: sort by start.
    order.clear();
    for (std::uint64_t i = b->written - kept; i < b->written; ++i)
      order.push_back(&b->ring[i % capacity]);
    std::stable_sort(order.begin(), order.end(),
                     [](const Event* x, const Event* y) { return x->ts < y->ts; });
    for (const Event* e : order) WriteEvent(f, *e, pid, b->tid);
  }
  std::fprintf(f, "\n],\"otherData\":{\"dropped_events\":%" PRIu64 "}}\n", dropped);
  const bool written = std::ferror(f) == 0;
  return std::fclose(f) == 0 && written ? 0 : -1;
}

std::uint64_t QELTraceFlowBegin(const char* category, const char* name) {
  if (!QELTraceActive()) return 0;
  const std::uint64_t flow = TheRecorder().nextFlow.fetch_add(1, std::memory_order_relaxed);
  Record('s', category, name, qelhost::NowNs(), 0, flow);
  return flow;
}

void QELTraceCounter(const char* name, std::int64_t value) {
  if (!QELTraceActive()) return;
  Record('C', "counter", name, qelhost::NowNs(), 0, static_cast<std::uint64_t>(value));
}

void QELTraceComplete(const char* category, const char* name, std::int64_t beginNs,
                      const std::uint64_t* flows, std::size_t count) {
  if (!QELTraceActive()) return;
  for (std::size_t i = 0; i < count; ++i)
    if (flows[i] != 0) Record('f', category, name, beginNs, 0, flows[i]);
  Record('X', category, name, beginNs, qelhost::NowNs() - beginNs, 0);
}

void QELTraceDelivery::Begin(const char* category, const char* name) {
  if (!QELTraceActive()) return;
  _category = category;
  std::snprintf(_name, sizeof _name, "%s", name ? name : "");
  _beginNs = qelhost::NowNs();
  _outer = tDelivery;
  tDelivery = this;
}

void QELTraceDelivery::End() {
  tDelivery = _outer;
  QELTraceComplete(_category, _name, _beginNs, &_flow, 1);
}

std::uint64_t QELTraceDelivery::CarryOn(const char* why) {
  QELTraceDelivery* d = tDelivery;
  if (!d || d->_flow == 0) return 0;
  const std::uint64_t flow = d->_flow;
  d->_flow = 0;
  Record('t', d->_category, why, qelhost::NowNs(), 0, flow);
  return flow;
}
