/// @file
/// The main-thread messenger: runs jobs sent from any thread on the main
/// thread's event loop.
#pragma once

#include <atomic>
#include <cstdint>

#include "QELHostExport.h"

/// A messenger job: a function called with the data it was sent with.
using QELThrWinJob = void (*)(void* data);

/// Jobs run once per `Send`, in the order sent, one turn of the loop after
/// they arrive. A burst of `Send` calls costs one descriptor write: only the
/// call that finds the messenger idle wakes the loop. A burst of the same
/// job costs no lock and no allocation.
///
/// Lifetime: a messenger ends with its application, but its memory stays, so
/// that a thread that still holds it, or that raced with the application's
/// end, is refused (`Send` gives -1) instead of touching what was freed. The
/// end waits for the sends under way to finish; the jobs not run are dropped,
/// each handed to the dropper registered for its function, if any
/// (`SetDropper`).
///
/// Memory ordering: a job's data written before `Send` is visible to the job
/// on the main thread (each send releases, the loop acquires as it takes
/// the jobs). A send marks itself under way and then reads whether the
/// messenger has ended, and the end marks it ended and then waits for every
/// send under way, all sequentially consistent: each sees the other.
class QEL_HOST_API QELThrWinMessenger {
 public:
  QELThrWinMessenger(const QELThrWinMessenger&) = delete;
  QELThrWinMessenger& operator=(const QELThrWinMessenger&) = delete;

  /// Queues `function(data)`, to run once on the main thread. Any thread.
  /// @param data Given to the job; it stays the sender's (a job that owns
  ///        it frees it, and its dropper when it is dropped).
  /// @param function The job.
  /// @return 0, or -1 for a null function, when memory runs out, or once
  ///         the messenger's application has ended (or while it ends).
  int Send(void* data, QELThrWinJob function);
  /// Number of descriptor writes made so far (wake-ups of the loop). Any thread.
  /// @return The count.
  long WakeUps() const;

  /// Has every messenger of the process hand each job of `function` that it
  /// drops at its end, sent but not run, to `dropper(data)`: once per send,
  /// in the order sent, on the thread that ends the messenger's application
  /// (the main thread, for the main application), before that end returns,
  /// so that a job that owns its data frees it instead of leaking it. The
  /// jobs of other functions are dropped as they are; sends cost the same
  /// either way. Any thread; a dropper must not call this.
  /// @param function The job whose drops go to `dropper`.
  /// @param dropper Called with the data of each dropped job; null
  ///        withdraws `function`'s.
  /// @return 0, or -1 for a null function or when kMaxDroppers functions
  ///         have one already.
  static int SetDropper(QELThrWinJob function, QELThrWinJob dropper);
  /// How many functions may have a dropper at once.
  static constexpr int kMaxDroppers = 8;

 private:
  friend struct QELMessengerAccess;  // the event loop that runs the jobs
  struct State;
  // Sends under way, spread over lines of their own so that threads that
  // send at once do not share one.
  struct alignas(64) SendsUnderWay {
    std::atomic<std::uint32_t> count{0};
  };
  static constexpr int kSendSlots = 16;

  explicit QELThrWinMessenger(State* state) : _state(state) {}
  ~QELThrWinMessenger() = default;

  State* _state;  // null once ended
  std::atomic<bool> _ended{false};
  std::atomic<long> _wakeUps{0};
  SendsUnderWay _sends[kSendSlots];
};

/// The messenger of the main application. A messenger it gave stays safe to
/// call after its application ends (it refuses then). Any thread.
/// @param unused Not used.
/// @return The messenger, or null while there is no main application.
extern "C" QEL_HOST_API QELThrWinMessenger* QELThrWinInit(void* unused);
