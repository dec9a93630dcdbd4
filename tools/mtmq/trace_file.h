// A trace file (Chrome trace-event JSON, as QEL_TRACE writes it) read with
// nlohmann's JSON parser: the members of its events that mtmq reads, with
// their numbers exact.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One event. A member that is absent, or not of its type, keeps its default.
struct TraceEvent {
  std::string ph, cat, name;
  std::int64_t tid = -1;
  std::uint64_t id = 0;  // as the bits of an int64, as the trace writes it
  std::int64_t ts = -1;  // nanoseconds, from the trace's microseconds
  std::int64_t dur = -1;
  std::string argName;        // args.name
  std::int64_t argValue = 0;  // args.value
};

struct Trace {
  std::vector<TraceEvent> events;
  std::int64_t dropped = 0;   // otherData.dropped_events
  std::int64_t mainTid = -1;  // the thread named "main", -1 when none is
};

// Reads the trace `text` into `out`. Gives the empty text, or what is
// wrong and at which byte: "not JSON at byte N" (where the parser
// stopped), "the number at byte N is out of range" (one of those read
// that does not fit in 64 bits, once scaled to nanoseconds), or "no
// traceEvents array".
std::string ReadTrace(const std::string& text, Trace* out);

// The latency of each flow that starts and ends in `trace`, from its start
// to its end, in nanoseconds, sorted, by the flow's path.
std::map<std::string, std::vector<std::int64_t>> FlowLatencies(const Trace& trace);
