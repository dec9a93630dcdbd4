// The trace's stop: the events of every thread's buffer, their flows paired,
// written as one Chrome trace-event JSON file.
#include "QELTrace.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "QELDiagnostics.h"
#include "QELPlatform.h"
#include "QELThreads.h"
#include "QELTraceRecorder.h"

using namespace qelhost::trace;

namespace {

// The length of the well-formed UTF-8 character at `c`; 0 when the bytes
// there are not one (a stray or missing continuation, an overlong form, a
// surrogate, beyond U+10FFFF). Reads no further than the first byte that
// does not continue the character, so never past the terminating zero.
std::size_t CharacterLength(const unsigned char* c) {
  if (c[0] < 0x80) return 1;
  const std::size_t length = c[0] >= 0xf0 ? 4 : c[0] >= 0xe0 ? 3 : c[0] >= 0xc0 ? 2 : 0;
  if (length == 0 || c[0] >= 0xf8) return 0;
  std::uint32_t point = c[0] & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((c[i] & 0xc0) != 0x80) return 0;
    point = point << 6 | (c[i] & 0x3f);
  }
  constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  return length;
}

// `text` as a JSON string. Names come from callers, as any bytes: quotes,
// backslashes and control characters are escaped, and each byte that does
// not begin a well-formed UTF-8 character is written as U+FFFD, so that
// the file is always valid UTF-8 JSON.
void WriteString(std::FILE* f, const char* text) {
  std::fputc('"', f);
  for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c;) {
    // Runs of characters that need no escape go out whole.
    std::size_t plain = 0;
    while (c[plain] && c[plain] != '"' && c[plain] != '\\' && c[plain] >= 0x20) {
      const std::size_t length = CharacterLength(c + plain);
      if (length == 0) break;
      plain += length;
    }
    std::fwrite(c, 1, plain, f);
    c += plain;
    if (!*c) break;
    const unsigned char u = *c++;
    if (u == '"' || u == '\\')
      std::fprintf(f, "\\%c", u);
    else if (u < 0x20)
      std::fprintf(f, "\\u%04x", u);
    else
      std::fputs("\\ufffd", f);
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
    case EventType::kCounter:
      std::fprintf(f, ",\n{\"ph\":\"C\",\"pid\":%ld,\"tid\":%ld,\"name\":", pid, tid);
      WriteString(f, e.name);
      WriteMicros(f, "ts", k.ts);
      std::fprintf(f, ",\"args\":{\"value\":%" PRId64 "}}", static_cast<std::int64_t>(e.key));
      return;
    case EventType::kComplete:
      WriteSlice(f, k, pid, tid, k.dur);
      return;
    case EventType::kFlowStart:
    case EventType::kDrop:
    case EventType::kCarriedDrop:
      WriteSlice(f, k, pid, tid, 1);
      if (k.flow != 0) WriteFlow(f, k, e.type == EventType::kFlowStart ? 's' : 'f', pid, tid);
      return;
    case EventType::kDelivery:
    case EventType::kCarriedDelivery:
      WriteSlice(f, k, pid, tid, k.dur);
      if (k.flow != 0) WriteFlow(f, k, 'f', pid, tid);
      return;
    case EventType::kEndInSlice:
    case EventType::kCarry:
    case EventType::kCarryAgain:
      if (k.flow != 0) WriteFlow(f, k, e.type == EventType::kEndInSlice ? 'f' : 't', pid, tid);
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
      const EventType t = k.event->type;
      if (t == EventType::kFlowStart) keyed.push_back({&k, 0});
      if (t == EventType::kDelivery || t == EventType::kDrop || t == EventType::kEndInSlice ||
          t == EventType::kCarry)
        keyed.push_back({&k, 1});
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
    const std::uint64_t id =
        k.event->type == EventType::kCarry ? static_cast<std::uint64_t>(k.event->a) : next++;
    if (k.event->type == EventType::kCarry) carried.insert(id);
    it->second->flow = id;
    k.flow = id;
    started.erase(it);
  }
  for (auto& thread : threads)
    for (Kept& k : thread)
      if ((k.event->type == EventType::kCarriedDelivery ||
           k.event->type == EventType::kCarriedDrop || k.event->type == EventType::kCarryAgain) &&
          carried.contains(k.event->key))
        k.flow = k.event->key;
}

}  // namespace

int QELTraceStop() {
  Recorder& r = TheRecorder();
  QELMutexLock lock(r.mutex);
  if (!r.file) return -1;
  QELTraceEnabled.store(false);
  const std::int64_t stopTicks = Ticks();
  const std::int64_t stopNs = qelhost::NowNs();
  // Each thread finishes the event it is recording, if any.
  for (auto& b : r.buffers)
    while (b->busy.load()) qelhost::CpuRelax();
  // The tracks in the order their threads first recorded.
  std::sort(r.buffers.begin(), r.buffers.end(),
            [](const auto& x, const auto& y) { return x->index < y->index; });
  for (std::size_t slot = 0; slot < r.buffers.size(); ++slot) r.buffers[slot]->slot = slot;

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
  // What each buffer kept, by its slot: its full chunks in the list's
  // order, which is each thread's own, then the one it was writing.
  // Complete events are recorded when they end, so each thread's are
  // sorted by start.
  std::vector<std::vector<Kept>> threads(r.buffers.size());
  // Events that no thread's track can count: those of ended threads whose
  // every event went, and those of threads that could have no buffer.
  const std::uint64_t droppedOffTracks = r.lostWithoutBuffer + r.droppedWithThreads;
  std::uint64_t dropped = droppedOffTracks;
  try {
    const auto keep = [&](const Chunk* chunk) {
      for (std::uint32_t i = 0; i < chunk->used; ++i) {
        const Event& e = chunk->events[i];
        threads[chunk->owner->slot].push_back({&e, toNs(e.ts), lengthNs(e.a), 0});
      }
    };
    for (const Chunk* chunk = r.oldest; chunk; chunk = chunk->next) keep(chunk);
    for (const auto& b : r.buffers) {
      if (b->chunk) keep(b->chunk);
      std::vector<Kept>& kept = threads[b->slot];
      std::stable_sort(kept.begin(), kept.end(),
                       [](const Kept& x, const Kept& y) { return x.ts < y.ts; });
    }
    PairFlows(threads);
  } catch (const std::bad_alloc&) {
    for (std::vector<Kept>& kept : threads) std::vector<Kept>().swap(kept);
  }

  std::FILE* f = std::exchange(r.file, nullptr);
  const long pid = qelhost::ProcessId();
  std::fputs("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n", f);
  std::fprintf(
      f, "{\"ph\":\"M\",\"pid\":%ld,\"name\":\"process_name\",\"args\":{\"name\":\"qel\"}}", pid);
  for (const auto& b : r.buffers) {
    if (b->written == 0) continue;
    std::fprintf(f, ",\n{\"ph\":\"M\",\"pid\":%ld,\"tid\":%ld,\"name\":\"thread_name\",\"args\":{",
                 pid, b->tid);
    std::fputs("\"name\":", f);
    WriteString(f, b->threadName);
    const std::uint64_t lost = b->written - threads[b->slot].size();
    dropped += lost;
    std::fprintf(f, ",\"dropped_events\":%" PRIu64 "}}", lost);
    for (const Kept& k : threads[b->slot]) WriteEvent(f, k, pid, b->tid);
  }
  std::fprintf(f,
               "\n],\"otherData\":{\"dropped_events\":%" PRIu64
               ",\"dropped_events_off_tracks\":%" PRIu64 "}}\n",
               dropped, droppedOffTracks);
  // The chunks' memory is held only while a trace runs.
  threads.clear();
  ReleaseChunks(r);
  // The first failure's reason: a write that failed sets errno, and a
  // later one that succeeds leaves it.
  const bool failed = std::fflush(f) != 0 || std::ferror(f);
  int error = !failed ? 0 : errno != 0 ? errno : EIO;
  if (std::fclose(f) != 0 && error == 0) error = errno;
  if (error == 0) return 0;
  QELDiagnosticLine(2, "trace: could not write '%s' whole: %s", r.path.c_str(),
                    std::strerror(error));
  return -1;
}
