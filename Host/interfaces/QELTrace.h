/// @file
/// Traces of what the threads and the main loop do, in the Chrome trace-event
/// JSON format (Perfetto's UI and chrome://tracing open it): one track per
/// thread; each message is a flow from the thread that put or posted it to
/// its delivery; deliveries and the loop's phases are complete events.
///
/// QEL_TRACE=FILE in the environment when the main application is made
/// starts a trace that ends at the process's exit; QELTraceStart and
/// QELTraceStop do the same by hand. QEL_TRACE_MB bounds the trace's memory
/// for the whole trace (64 MiB unless set), whatever the threads do: the
/// threads take chunks of events from it as they record, so that the thread
/// that records most keeps most, and when it is spent the oldest chunk goes
/// to make room. What a thread recorded stays after it ends, within the
/// bound, until the file is written; the file says how many events went.
///
/// While no trace runs, a trace point costs one relaxed load and a branch;
/// built with QEL_TRACE_POINTS=OFF, nothing at all.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QELHostExport.h"

/// Whether a trace runs.
///
/// Memory ordering: trace points read it relaxed; an event is recorded only
/// after its thread's buffer is marked busy and the flag is read again
/// (both sequentially consistent), so a stop that clears the flag and then
/// waits for every buffer to be idle writes a file that no event changes.
QEL_HOST_API extern std::atomic<bool> QELTraceEnabled;

/// Whether a trace runs. Any thread.
/// @return True while one runs; always false in a build without trace points.
inline bool QELTraceActive() {
#ifdef QEL_NO_TRACE_POINTS
  return false;
#else
  return QELTraceEnabled.load(std::memory_order_relaxed);
#endif
}

/// Starts a trace to be written to `path` when it stops. A file that cannot
/// be made is named on standard error, with the reason, in one line. Any
/// thread.
/// @param path The file, made now and written when the trace stops.
/// @return 0, or -1 for null, when a trace already runs, when the file
///         cannot be made, or in a build without trace points.
QEL_HOST_API int QELTraceStart(const char* path);
/// Stops the trace and writes its file. Any thread.
/// @return 0, or -1 when none ran or the file could not be written whole,
///         which one line on standard error says, with the reason.
QEL_HOST_API int QELTraceStop();

/// What the trace holds now. Any thread.
struct QELTraceUsage {
  std::size_t boundBytes;  ///< the bound of the trace that runs, or ran last
  std::size_t heldBytes;   ///< the events kept and the threads' buffers
  std::size_t threads;     ///< threads that hold a buffer: alive, or ended with events kept
};
/// What the trace holds now. Any thread.
/// @return The bound, the bytes held and the threads that hold a buffer.
QEL_HOST_API QELTraceUsage QELTraceGetUsage();

// The trace points. Each records nothing while no trace runs. Any thread.
//
// A message's flow is keyed by what identifies it while it waits (its node
// or record, a sequence number), so that a put or a post records one event
// on its own thread's buffer and shares no line with anyone: the file
// pairs each start with the take of the same key that followed it.

/// The trace's clock, for QELTraceComplete. Any thread.
/// @return The time in the trace's own ticks (converted when the file is
///         written).
QEL_HOST_API std::int64_t QELTraceNow();
/// Trace point: starts the flow of `key`, in a short slice on the calling
/// thread's track. Records nothing while no trace runs. Any thread.
/// @param category The flow's category, a literal ("typed", ...).
/// @param name What was put or posted, where.
/// @param key What identifies the message while it waits.
QEL_HOST_API void QELTraceFlowBegin(const char* category, const char* name, std::uint64_t key);
/// Trace point: ends the flow of `key` without a delivery, in a short
/// slice. Records nothing while no trace runs. Any thread.
/// @param category The flow's category.
/// @param why Why it ends (taken out, or dropped with its queue).
/// @param key The flow's key.
/// @param carried True for the flow a delivery carried on, whose id `key` is.
QEL_HOST_API void QELTraceFlowDrop(const char* category, const char* why, std::uint64_t key,
                                   bool carried = false);
/// Trace point: a value of a counter track; the same value twice in a row
/// on a thread's track is recorded once. Records nothing while no trace
/// runs. Any thread.
/// @param name The track (a queue's depth, the busy count).
/// @param value Its value now.
QEL_HOST_API void QELTraceCounter(const char* name, std::int64_t value);
/// Trace point: a complete event from `begin` until now, which ends the
/// flows of `count` keys. Records nothing while no trace runs. Any thread.
/// @param category The event's category.
/// @param name What ran.
/// @param begin When it began (QELTraceNow).
/// @param keys The flows it ends; null for none.
/// @param count Their count.
QEL_HOST_API void QELTraceComplete(const char* category, const char* name, std::int64_t begin,
                                   const std::uint64_t* keys = nullptr, std::size_t count = 0);

/// Trace point: a complete event from construction to destruction (a
/// journal write). The thread that makes it: a scope lives on its stack.
class QELTraceScope {
 public:
  /// Begins the event, while a trace runs.
  /// @param category Its category, a literal.
  /// @param name What runs, a literal.
  QELTraceScope(const char* category, const char* name)
      : _begin(QELTraceActive() ? QELTraceNow() : 0), _category(category), _name(name) {}
  QELTraceScope(const QELTraceScope&) = delete;
  QELTraceScope& operator=(const QELTraceScope&) = delete;
  /// Ends the event.
  ~QELTraceScope() {
    if (_begin != 0) [[unlikely]]
      QELTraceComplete(_category, _name, _begin);
  }

 private:
  std::int64_t _begin;
  const char* _category;  // a literal
  const char* _name;      // a literal
};

/// Trace point: the delivery of one message on the calling thread, a
/// complete event from construction to destruction that ends the message's
/// flow, unless a handler carries the flow on (`CarryOn`). The thread that
/// makes it: a delivery lives on the stack of the thread that delivers.
class QEL_HOST_API QELTraceDelivery {
 public:
  /// Begins the delivery, while a trace runs.
  /// @param category Its category, a literal.
  /// @param name What is delivered, or a function that gives it, asked only
  ///        while a trace runs; copied.
  /// @param key The flow it ends; 0 records nothing.
  /// @param carried True for a flow a delivery carried on, whose id `key` is.
  template <typename Name>
  QELTraceDelivery(const char* category, const Name& name, std::uint64_t key,
                   bool carried = false) {
    if (key != 0 && QELTraceActive()) [[unlikely]] {
      if constexpr (std::is_invocable_v<const Name&>)
        Begin(category, name(), key, carried);
      else
        Begin(category, name, key, carried);
    }
  }
  QELTraceDelivery(const QELTraceDelivery&) = delete;
  QELTraceDelivery& operator=(const QELTraceDelivery&) = delete;
  /// Ends the delivery, and its flow unless it was carried on.
  ~QELTraceDelivery() {
    if (_category) [[unlikely]]
      End();
  }

  /// Takes the flow of the innermost delivery under way on this thread, which
  /// goes on elsewhere (a message deferred to a later turn): a step named
  /// `why` is recorded, and that delivery no longer ends the flow. Any
  /// thread, for its own deliveries.
  /// @param why The step's name.
  /// @return The id to give as the `key` of the delivery that will end the
  ///         flow (with `carried`); 0 when no delivery of a flow is under way.
  static std::uint64_t CarryOn(const char* why);

 private:
  void Begin(const char* category, const char* name, std::uint64_t key, bool carried);
  void End();

  const char* _category = nullptr;  // null: nothing recorded
  // Set by Begin only.
  std::uint64_t _key;
  bool _carried;
  bool _carriedOn;
  char _name[31];  // a copy: what it names may go during the delivery
  std::int64_t _begin;
  QELTraceDelivery* _outer;
};
