// Traces of what the threads and the main loop do, in the Chrome trace-event
// JSON format (Perfetto's UI and chrome://tracing open it): one track per
// thread; each message is a flow from the thread that put or posted it to
// its delivery; deliveries and the loop's phases are complete events.
//
// QEL_TRACE=FILE in the environment when the main application is made
// starts a trace that ends at the process's exit; QELTraceStart and
// QELTraceStop do the same by hand. QEL_TRACE_MB bounds the memory of the
// events (64 MiB unless set): each thread's buffer keeps its newest events,
// and the file says how many older ones went.
//
// While no trace runs, a trace point costs one relaxed load and a branch;
// built with QEL_TRACE_POINTS=OFF, nothing at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QELHostExport.h"

// Whether a trace runs.
//
// Memory ordering: trace points read it relaxed; an event is recorded only
// after its thread's buffer is marked busy and the flag is read again
// (both sequentially consistent), so a stop that clears the flag and then
// waits for every buffer to be idle writes a file that no event changes.
QEL_HOST_API extern std::atomic<bool> QELTraceEnabled;

inline bool QELTraceActive() {
#ifdef QEL_NO_TRACE_POINTS
  return false;
#else
  return QELTraceEnabled.load(std::memory_order_relaxed);
#endif
}

// Starts a trace to be written to `path` when it stops. Gives 0, or -1 for
// null, when a trace already runs, when the file cannot be made, or in a
// build without trace points. Any thread.
QEL_HOST_API int QELTraceStart(const char* path);
// Stops the trace and writes its file. Gives 0, or -1 when none ran or the
// file could not be written. Any thread.
QEL_HOST_API int QELTraceStop();

// The trace points. Each records nothing while no trace runs. Any thread.

// The trace's clock, in nanoseconds.
QEL_HOST_API std::int64_t QELTraceNow();
// Starts a flow on the calling thread's track, in a short slice `name`
// (what was put or posted, where). Gives the flow's id, or 0 when no trace
// runs.
QEL_HOST_API std::uint64_t QELTraceFlowBegin(const char* category, const char* name);
// A value of the counter track `name` (a queue's depth, the busy count).
QEL_HOST_API void QELTraceCounter(const char* name, std::int64_t value);
// A complete event from `beginNs` until now, which ends `count` flows.
QEL_HOST_API void QELTraceComplete(const char* category, const char* name, std::int64_t beginNs,
                                   const std::uint64_t* flows, std::size_t count);

// The delivery of one message on the calling thread: a complete event from
// construction to destruction that ends the message's flow, unless a
// handler carries the flow on (`CarryOn`). Nothing for flow 0.
class QEL_HOST_API QELTraceDelivery {
 public:
  QELTraceDelivery(const char* category, const char* name, std::uint64_t flow) : _flow(flow) {
    if (flow != 0) Begin(category, name);
  }
  QELTraceDelivery(const QELTraceDelivery&) = delete;
  QELTraceDelivery& operator=(const QELTraceDelivery&) = delete;
  ~QELTraceDelivery() {
    if (_beginNs != 0) End();
  }

  // Takes the flow of the innermost delivery under way on this thread, which
  // goes on elsewhere (a message deferred to a later turn): a step named
  // `why` is recorded, and that delivery no longer ends the flow. 0 when no
  // delivery of a flow is under way.
  static std::uint64_t CarryOn(const char* why);

 private:
  void Begin(const char* category, const char* name);
  void End();

  std::uint64_t _flow;
  const char* _category = nullptr;
  char _name[32] = {};  // a copy: what it names may go during the delivery
  std::int64_t _beginNs = 0;
  QELTraceDelivery* _outer = nullptr;
};
