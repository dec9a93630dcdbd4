/// @file
/// The application and its event loop.
#pragma once

#include "QELHostExport.h"

class QELCommand;
class QELThrWinMessenger;
struct QELLoopMetrics;

/// Callback of a watched descriptor: the command, the descriptor and the
/// data given at registration. Runs on the main thread.
using QELFileDescriptorCB = void (*)(QELCommand* command, int descriptor, void* data);
/// Callback of a subscription: the command, the kind and the data given at
/// registration. Runs on the main thread.
using QELSubscribeCB = void (*)(QELCommand* command, int kind, void* data);
/// Run once when the application ends, with the data given.
using QELAtEndCB = void (*)(void* data);

/// The process's main application. Its constructor makes the calling thread
/// the main thread; there is at most one at a time. Main thread only, but
/// for `MainApplication`, `Quit`, `Messenger` and `GetName` (any thread).
///
/// One turn of the loop (`ProcessEvents`) runs these phases in order:
///   1. ready descriptors: the callbacks of every watch whose descriptor is
///      readable (level-triggered: a descriptor left readable fires again);
///   2. messenger jobs: the jobs sent so far, in the order sent;
///   3. subscriptions: every kind 2 subscription, then every kind 1
///      subscription when phases 1 and 2 found nothing to do, or when it
///      has not fired for two turns (so that a loop that always has work
///      still calls it back); only those that existed when the phase began;
///   4. end of transaction: the cleaner destroys what was handed to it; a
///      nested turn (one run from inside a callback) leaves this to the
///      outermost turn, since the frames above it may still use those
///      objects.
///
/// The turn waits for work up to its timeout; while subscriptions are
/// pending, at most a few milliseconds after the last turn, so that they are
/// called back soon without the loop spinning.
///
/// A turn's callbacks share a budget of time (`SetTurnBudget`, 4 ms unless
/// QEL_TURN_BUDGET_US says otherwise): once a callback ends past it, its
/// phase runs no further callback, and the turn ends with the rest still
/// due for the next turn, which does not wait (`BackendTimeout` is 0 and
/// `BackendDescriptor` stays readable). A burst of work thus shares the
/// thread with the loop around this one, and with its other descriptors.
/// Each of phases 1 to 3 runs its first callback all the same, so that none
/// starves; what a callback does is never cut.
///
/// Before a turn sleeps, it may poll for new work for a while
/// (`SetIdleSpin`, off unless QEL_IDLE_SPIN_US says otherwise), which costs
/// a core for that while and spares the scheduler's wake-up.
///
/// The loop can also run inside another event loop (GLib's, Qt's, libuv's):
/// that loop watches `BackendDescriptor` for reading, wakes after
/// `BackendTimeout` at the latest, and then runs one turn with
/// `ProcessEvents(0)`. Nothing else changes: the same phases run in the same
/// order, and turns nested in callbacks stay safe.
class QEL_HOST_API QELApplication {
 public:
  /// The kinds of subscription: called back when a turn had nothing else
  /// to do, or at the end of every turn.
  enum SubscribeKind {
    Idle = 1,      ///< In phase 3 when phases 1 and 2 found nothing to do.
    EndOfTurn = 2  ///< In phase 3 of every turn.
  };

  /// Any thread: the first application made makes its thread the main thread.
  /// @param name The application's name, copied (null: an empty name).
  explicit QELApplication(const char* name);
  QELApplication(const QELApplication&) = delete;
  QELApplication& operator=(const QELApplication&) = delete;
  /// Ends the main application: ends the last transaction and drops the
  /// messenger's pending jobs. Main thread only.
  virtual ~QELApplication();

  /// The main application. Any thread.
  /// @return The application, or null when there is none.
  static QELApplication* MainApplication();

  /// Watches `descriptor` for reading under (descriptor, command); a second
  /// registration of the same pair replaces the first. Main thread only.
  /// @param descriptor The descriptor to watch.
  /// @param command The command it is watched under (null is allowed).
  /// @param data Given to the callback.
  /// @param callback Called while the descriptor is readable.
  /// @param unused Not used.
  /// @return 0, or -1 when the descriptor cannot be watched.
  int AddFileDescriptor(int descriptor, QELCommand* command, void* data,
                        QELFileDescriptorCB callback, int* unused);
  /// Ends the watch of (descriptor, command); safe inside any callback, the
  /// ended watch's own included. Main thread only.
  /// @param descriptor The descriptor watched.
  /// @param command The command it was watched under.
  /// @return 0, or -1 when there was none.
  int RemoveFileDescriptor(int descriptor, QELCommand* command);

  /// Subscribes `callback` under (kind, command); it fires on every turn of
  /// its kind until withdrawn. One made during phase 3 fires no earlier than
  /// the next turn. Main thread only.
  /// @param kind A SubscribeKind.
  /// @param command The command it is made under.
  /// @param data Given to the callback.
  /// @param callback Called back on the turns of its kind.
  /// @param unused Not used.
  /// @return 0, or -1 for an unknown kind.
  int Subscribe(int kind, QELCommand* command, void* data, QELSubscribeCB callback, int* unused);
  /// Withdraws one subscription of (kind, command): the one being called back
  /// when called from its callback, otherwise the oldest. Main thread only.
  /// @param kind Its kind.
  /// @param command The command it was made under.
  /// @return 0, or -1 when there was none.
  int RemoveSubscribe(int kind, QELCommand* command);
  /// The subscriptions not withdrawn. Main thread only.
  /// @return Their count.
  int SubscriptionCount() const;

  /// Has `callback(data)` run when this application ends, after its last
  /// transaction, once it is no longer the main application and its
  /// watches, subscriptions and jobs are gone: for what their callbacks
  /// would have freed had they run. The latest registered runs first. Main
  /// thread only.
  /// @param callback Run once, on the thread that ends the application.
  /// @param data Given to it.
  /// @return 0, or -1 for a null callback or when memory runs out.
  int AtEnd(QELAtEndCB callback, void* data);

  /// Runs one turn, waiting up to `timeoutMs` for work. Main thread only.
  /// @param timeoutMs How long to wait, in milliseconds; -1 waits for ever,
  ///        0 not at all.
  /// @return The number of callbacks and jobs run, or -1 on a failure of the
  ///         descriptor wait.
  int ProcessEvents(int timeoutMs);
  /// Runs turns until `Quit`; a `Quit` made before it makes it return at
  /// once. Main thread only.
  /// @return 0, or -1 on a failure of the descriptor wait.
  int Run();

  /// Sets the budget of a turn's callbacks. Main thread only.
  /// @param microseconds The budget; 0 lifts it.
  /// @return 0, or -1 for a negative budget.
  int SetTurnBudget(int microseconds);
  /// The budget of a turn's callbacks. Main thread only.
  /// @return The budget in microseconds; 0 when there is none.
  int TurnBudget() const;
  /// Sets how long a turn polls for new work before it sleeps. Main thread
  /// only.
  /// @param microseconds The time; 0 (the default) sleeps at once.
  /// @return 0, or -1 for a negative time.
  int SetIdleSpin(int microseconds);
  /// How long a turn polls for new work before it sleeps. Main thread only.
  /// @return The time in microseconds; 0 when it sleeps at once.
  int IdleSpin() const;

  /// For an event loop that runs this one's turns: a descriptor that is
  /// readable whenever a turn has descriptors or jobs to run (the loop's
  /// own epoll descriptor). Main thread only.
  /// @return The descriptor, valid while the application lives; it stays
  ///         the application's.
  int BackendDescriptor() const;
  /// For the same loop: how many milliseconds it may wait for the
  /// descriptor before it must run a turn anyway. Main thread only.
  /// @return -1 when only the descriptor can bring work; while
  ///         subscriptions are pending, what is left of their re-test bound
  ///         since the last turn, 0 once it is due.
  int BackendTimeout() const;
  /// Copies what the loop has done so far into `out` (see QELLoopMetrics.h).
  /// Main thread only.
  /// @param out Filled.
  /// @return 0, or -1 for null.
  int GetMetrics(QELLoopMetrics* out) const;
  /// Makes `Run` return after its current turn. Any thread.
  void Quit();

  /// The messenger of this application's loop. Any thread.
  /// @return The messenger, which stays safe to call after the application
  ///         ends (it refuses then); null when it could not be made.
  QELThrWinMessenger* Messenger() const;
  /// The name the application was made with. Any thread.
  /// @return The name, valid while the application lives.
  const char* GetName() const;

 private:
  struct Loop;
  Loop* _loop;
};
