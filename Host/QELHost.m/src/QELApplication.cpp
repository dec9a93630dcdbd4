// The application's event loop: descriptor watches, subscriptions, the
// messenger's jobs and the end of each transaction, turn by turn.
#include "QELApplication.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QELCommand.h"
#include "QELDiagnostics.h"
#include "QELLoopMetrics.h"
#include "QELMessengerAccess.h"
#include "QELPlatform.h"
#include "QELSlowCallback.h"
#include "QELThreads.h"
#include "QELTrace.h"

namespace {

std::atomic<QELApplication*> gMainApplication{nullptr};

struct Watch {
  QELCommand* command;
  void* data;
  QELFileDescriptorCB callback;
  bool live;
};

struct Subscription {
  int kind;
  QELCommand* command;
  void* data;
  QELSubscribeCB callback;
  bool live;
  std::uint64_t since;  // the turn in which it was made or last fired
};

// An idle subscription that saw no idle turn fires anyway once this many
// turns have passed since it was made or last fired, so that a loop that
// always has work still calls it back: what waits on it (a deferred
// message's record, say) cannot pile up turn after turn.
constexpr std::uint64_t kIdleAtLeastEvery = 2;

// While subscriptions are pending and nothing else happens, a turn comes
// at least this many milliseconds after the last: soon enough to notice
// that what they wait for (the end of a busy period, say) has come, and
// late enough that a quiet loop does not spin.
constexpr int kSubscriptionRetestMs = 4;

// What the slow-callback line needs, written by the main thread at every
// turn: on a cache line of its own, so that the threads that read the main
// application's pointer (every post wakes through it) never fetch it back.
// The phases of a turn, in the order they run (QELApplication.h), and
// outside any turn.
enum class Phase { kOutside, kDescriptors, kMessengerJobs, kSubscriptions, kEndOfTransaction };

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kDescriptors:
      return "descriptors";
    case Phase::kMessengerJobs:
      return "messenger jobs";
    case Phase::kSubscriptions:
      return "subscriptions";
    case Phase::kEndOfTransaction:
      return "end of transaction";
    case Phase::kOutside:
      break;
  }
  return "outside a turn";
}

struct alignas(64) SlowLineState {
  Phase phase = Phase::kOutside;  // of the turn under way
  // The lines written so far, so that a callback that ran slow only because
  // a callback nested in it did gives no line of its own.
  std::uint64_t lines = 0;
};
SlowLineState gSlow;

// A setting of whole units from the environment: `fallback` when it is not
// set or not a number from 0 to `most`.
std::int64_t SettingFromEnvironment(const char* name, std::int64_t fallback, std::int64_t most) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < 0 || value > most) return fallback;
  return value;
}

// QEL_WARN_SLOW_MS as a threshold in nanoseconds; 0 (off) when it is not a
// positive number of milliseconds.
std::int64_t SlowThresholdFromEnvironment() {
  return SettingFromEnvironment("QEL_WARN_SLOW_MS", 0, INT64_MAX / 1000000) * 1000000;
}

// How long a turn runs its callbacks before it ends with the rest still
// due, unless QEL_TURN_BUDGET_US says otherwise (0: no bound): long enough
// that a burst costs few turns, short enough that a toolkit's loop around
// this one runs its timers between slices.
constexpr std::int64_t kDefaultTurnBudgetUs = 4000;
// The most either bound may be, in microseconds: an hour.
constexpr std::int64_t kMostUs = std::int64_t{3600} * 1000000;

// How many ready descriptors one wait reports at most; the rest, still
// ready, are reported to the next turn's.
constexpr int kPollerEvents = 64;

}  // namespace

std::atomic<std::int64_t> QELSlowCallbackThresholdNs{0};

std::int64_t QELSlowCallbackNowNs() {
  return qelhost::NowNs();
}

std::uint64_t QELSlowCallbackLines() {
  return gSlow.lines;
}

void QELSlowCallbackCheck(std::int64_t beginNs, std::uint64_t linesAtBegin, const char* what,
                          long number, const char* name) {
  const std::int64_t threshold = QELSlowCallbackThresholdNs.load(std::memory_order_relaxed);
  const std::int64_t ran = qelhost::NowNs() - beginNs;
  if (threshold == 0 || ran <= threshold || gSlow.lines != linesAtBegin) return;
  ++gSlow.lines;
  char id[32] = "";
  if (number >= 0) std::snprintf(id, sizeof id, " %ld", number);
  const char* quote = name ? "\"" : "";
  QELDiagnosticLine(2,
                    "slow main-thread callback: %s%s%s%s%s%s ran %" PRId64 ".%03" PRId64
                    " ms (over %" PRId64 " ms) in the %s phase",
                    what, id, name ? " " : "", quote, name ? name : "", quote, ran / 1000000,
                    ran / 1000 % 1000, threshold / 1000000, PhaseName(gSlow.phase));
}

// A turn's phases, each run through `Run`: the slow-callback line names the
// phase under way, and while a trace runs each phase that did work is a
// complete event. Main thread.
class TurnPhases {
 public:
  TurnPhases() : _outer(gSlow.phase), _began(QELTraceActive() ? QELTraceNow() : 0) {}
  TurnPhases(const TurnPhases&) = delete;
  TurnPhases& operator=(const TurnPhases&) = delete;
  // A nested turn gives the turn around it its phase back.
  ~TurnPhases() { gSlow.phase = _outer; }

  // Runs `phase` with `body` and gives the callbacks it ran.
  template <typename Body>
  int Run(Phase phase, const Body& body) QEL_REQUIRES(QELMainThread) {
    gSlow.phase = phase;
    const int ran = body();
    if (QELTraceActive()) [[unlikely]] {
      if (ran > 0 && _began != 0) QELTraceComplete("loop", PhaseName(phase), _began);
      _began = QELTraceNow();
    }
    return ran;
  }

 private:
  Phase _outer;
  std::int64_t _began;
};

// A turn's entry in the loop's metrics, from the end of its wait to its
// own end: the turn, its callbacks by phase, its running time. Main thread.
class TurnMetrics {
 public:
  TurnMetrics(QELLoopMetrics& metrics, std::int64_t waitBegan)
      : _metrics(metrics), _runBegan(qelhost::Ticks()) {
    _metrics.idleNs += _runBegan - waitBegan;
    _idleBefore = _metrics.idleNs;
    ++_metrics.turns;
  }
  TurnMetrics(const TurnMetrics&) = delete;
  TurnMetrics& operator=(const TurnMetrics&) = delete;

  std::int64_t RunBegan() const { return _runBegan; }
  void Count(int descriptors, int jobs, int subscriptions) {
    _metrics.descriptorCallbacks += static_cast<std::uint64_t>(descriptors);
    _metrics.messengerJobs += static_cast<std::uint64_t>(jobs);
    _metrics.subscriptionCallbacks += static_cast<std::uint64_t>(subscriptions);
  }
  // The outermost turn counts its running time, less the waits of the
  // turns nested in it, which counted their own running time already.
  void End(bool outermost) {
    if (outermost)
      _metrics.runningNs += qelhost::Ticks() - _runBegan - (_metrics.idleNs - _idleBefore);
  }

 private:
  QELLoopMetrics& _metrics;  // its times in ticks, converted when given out
  std::int64_t _runBegan;
  std::int64_t _idleBefore;
};

// Everything here but `quit` and `messenger` belongs to the main thread.
// The main thread's part is guarded by the main-thread capability
// (QELThreads.h): only code that has asserted the thread reaches it.
struct QELApplication::Loop {
  std::string name;
  qelhost::Poller poller;
  QELThrWinMessenger* messenger = nullptr;
  std::atomic<bool> quit{false};

  // Watches by descriptor. A watch removed while descriptors are being
  // dispatched is only marked dead, and swept once no dispatch is under
  // way, so that every dispatch, nested turns included, can go on safely
  // through the descriptor's list.
  std::unordered_map<int, std::vector<Watch>> watches QEL_GUARDED_BY(QELMainThread);
  int watchDispatchDepth QEL_GUARDED_BY(QELMainThread) = 0;
  std::vector<int> sweepFds QEL_GUARDED_BY(QELMainThread);

  // Subscriptions, oldest first. Withdrawn ones are marked dead and swept
  // once no subscription phase is under way, for the same reason.
  std::vector<std::unique_ptr<Subscription>> subscriptions QEL_GUARDED_BY(QELMainThread);
  Subscription* current QEL_GUARDED_BY(QELMainThread) = nullptr;  // the one being called back
  int subscriptionDispatchDepth QEL_GUARDED_BY(QELMainThread) = 0;
  int liveSubscriptions QEL_GUARDED_BY(QELMainThread) = 0;

  // What runs when the application ends, in the order registered.
  std::vector<std::pair<QELAtEndCB, void*>> atEnd QEL_GUARDED_BY(QELMainThread);

  // The bound of a turn's callbacks, in nanoseconds (0: none), and how long
  // a turn polls for new work before it sleeps (0: it sleeps at once).
  std::int64_t turnBudgetNs QEL_GUARDED_BY(QELMainThread) = 0;
  std::int64_t idleSpinNs QEL_GUARDED_BY(QELMainThread) = 0;
  // The last turn ended with work still due: the next does not wait, and
  // does not count as idle.
  bool cutShort QEL_GUARDED_BY(QELMainThread) = false;

  std::uint64_t turn QEL_GUARDED_BY(QELMainThread) = 0;  // turns begun, nested ones included
  int turnDepth QEL_GUARDED_BY(QELMainThread) =
      0;  // turns under way: more than 1 inside a nested turn
  std::int64_t lastTurnEndMs QEL_GUARDED_BY(QELMainThread) =
      0;  // when the last turn, nested or not, ended
  QELLoopMetrics metrics QEL_GUARDED_BY(
      QELMainThread){};  // its times in ticks, converted when given out (TurnMetrics)

  void SweepWatches(int fd) QEL_REQUIRES(QELMainThread);
  void SweepSubscriptions() QEL_REQUIRES(QELMainThread);
  int RetestLeft() const QEL_REQUIRES(QELMainThread);
  int WaitBound(int timeoutMs) const QEL_REQUIRES(QELMainThread);
  int Wait(qelhost::Poller::Event* events, int capacity, int timeoutMs) QEL_REQUIRES(QELMainThread);
  int RunReadyDescriptors(const qelhost::Poller::Event* events, int count, bool* jobsReady,
                          std::int64_t deadline, bool* cut) QEL_REQUIRES(QELMainThread);
  int RunSubscriptions(bool idle, std::int64_t deadline, bool* cut) QEL_REQUIRES(QELMainThread);
};

// Milliseconds until pending subscriptions need a turn, -1 when none is
// pending. Counted from the end of the last turn, so that a loop woken
// often by other work still re-tests on time.
int QELApplication::Loop::RetestLeft() const {
  if (cutShort) return 0;
  if (liveSubscriptions == 0) return -1;
  const std::int64_t left = lastTurnEndMs + kSubscriptionRetestMs - qelhost::NowMs();
  if (left <= 0) return 0;
  return left > kSubscriptionRetestMs ? kSubscriptionRetestMs : static_cast<int>(left);
}

int QELApplication::Loop::WaitBound(int timeoutMs) const {
  const int left = RetestLeft();
  if (left < 0) return timeoutMs;
  return timeoutMs < 0 || timeoutMs > left ? left : timeoutMs;
}

// Waits for work as the poller does, but first polls for it for up to the
// idle spin, so that work that comes within it starts without the
// scheduler's wake-up.
int QELApplication::Loop::Wait(qelhost::Poller::Event* events, int capacity, int timeoutMs) {
  if (idleSpinNs == 0 || timeoutMs == 0) return poller.Wait(events, capacity, timeoutMs);
  const std::int64_t began = qelhost::NowNs();
  const std::int64_t spinEnd =
      timeoutMs < 0 ? began + idleSpinNs
                    : began + std::min<std::int64_t>(idleSpinNs, std::int64_t{timeoutMs} * 1000000);
  for (std::int64_t now = began; now < spinEnd; now = qelhost::NowNs()) {
    const int ready = poller.Wait(events, capacity, 0);
    if (ready != 0) return ready;
    qelhost::CpuRelax();
  }
  if (timeoutMs < 0) return poller.Wait(events, capacity, -1);
  const std::int64_t leftMs = timeoutMs - (qelhost::NowNs() - began) / 1000000;
  return poller.Wait(events, capacity, leftMs > 0 ? static_cast<int>(leftMs) : 0);
}

void QELApplication::Loop::SweepWatches(int fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  auto& list = it->second;
  std::erase_if(list, [](const Watch& w) { return !w.live; });
  if (list.empty()) watches.erase(it);
}

void QELApplication::Loop::SweepSubscriptions() {
  std::erase_if(subscriptions, [](const std::unique_ptr<Subscription>& s) { return !s->live; });
}

namespace {

// Whether a turn's budget, its end in ticks (0: none), has run out.
bool Expired(std::int64_t deadline) {
  return deadline != 0 && qelhost::Ticks() >= deadline;
}

}  // namespace

int QELApplication::Loop::RunReadyDescriptors(const qelhost::Poller::Event* events, int count,
                                              bool* jobsReady, std::int64_t deadline, bool* cut) {
  const int messengerFd = QELMessengerAccess::Fd(messenger);
  int ran = 0;
  ++watchDispatchDepth;
  for (int e = 0; e < count; ++e) {
    const int fd = events[e].fd;
    if (fd == messengerFd) {
      *jobsReady = true;
      continue;
    }
    // Past the budget, the rest of the descriptors wait, but the jobs are
    // still found.
    if (*cut) continue;
    // Look the list up again for each watch: a callback may add or remove
    // watches, which can move the list.
    for (std::size_t i = 0;; ++i) {
      auto it = watches.find(fd);
      if (it == watches.end() || i >= it->second.size()) break;
      const Watch w = it->second[i];
      if (!w.live) continue;
      if (ran > 0 && Expired(deadline)) {
        // The rest stay readable (level-triggered) for the next turn.
        *cut = true;
        break;
      }
      // Named by its descriptor only: the command may be gone already, and
      // the loop never looks inside it.
      const QELSlowCallbackTimer timer("descriptor", nullptr, fd);
      w.callback(w.command, fd, w.data);
      timer.End();
      ++ran;
    }
  }
  if (--watchDispatchDepth == 0) {
    for (int fd : sweepFds) SweepWatches(fd);
    sweepFds.clear();
  }
  return ran;
}

int QELApplication::Loop::RunSubscriptions(bool idle, std::int64_t deadline, bool* cut) {
  // Only the subscriptions that exist now fire in this turn: one made by a
  // callback waits for the next turn, so that a message deferred again
  // cannot spin inside one turn.
  const std::size_t count = subscriptions.size();
  int ran = 0;
  ++subscriptionDispatchDepth;
  for (int kind : {QELApplication::EndOfTurn, QELApplication::Idle}) {
    for (std::size_t i = 0; i < count; ++i) {
      Subscription* s = subscriptions[i].get();
      if (!s->live || s->kind != kind) continue;
      if (kind == QELApplication::Idle && !idle && turn < s->since + kIdleAtLeastEvery) continue;
      if (ran > 0 && Expired(deadline)) {
        *cut = true;  // the rest fire in the next turn
        break;
      }
      s->since = turn;
      // A callback may run a nested turn, which calls back others.
      Subscription* outer = current;
      current = s;
      const QELSlowCallbackTimer timer(
          kind == QELApplication::Idle ? "idle subscription" : "end-of-turn subscription", nullptr);
      s->callback(s->command, s->kind, s->data);
      timer.End();
      current = outer;
      ++ran;
    }
    if (*cut) break;
  }
  if (--subscriptionDispatchDepth == 0) SweepSubscriptions();
  return ran;
}

QELApplication::QELApplication(const char* name) : _loop(new Loop) {
  _loop->name = name ? name : "";
  _loop->turnBudgetNs =
      SettingFromEnvironment("QEL_TURN_BUDGET_US", kDefaultTurnBudgetUs, kMostUs) * 1000;
  _loop->idleSpinNs = SettingFromEnvironment("QEL_IDLE_SPIN_US", 0, kMostUs) * 1000;
  _loop->messenger = QELMessengerAccess::Create();
  // Edge-triggered: a turn takes the jobs without reading the descriptor.
  if (_loop->messenger) _loop->poller.WatchSignals(QELMessengerAccess::Fd(_loop->messenger));
  QELApplication* none = nullptr;
  if (gMainApplication.compare_exchange_strong(none, this)) {
    QELThreads::SetMainThread(QELThreads::GetCurrentThreadId());
    QELMessengerAccess::Publish(_loop->messenger);
    QELSlowCallbackThresholdNs.store(SlowThresholdFromEnvironment(), std::memory_order_relaxed);
    // The trace, if asked for, runs until the process exits.
    if (const char* trace = std::getenv("QEL_TRACE"); trace && *trace) QELTraceStart(trace);
  }
}

QELApplication::~QELApplication() {
  QEL_ASSERT_MAIN_THREAD("QELApplication::~QELApplication");
  QELCleaner::EndTransaction();
  QELApplication* self = this;
  if (gMainApplication.compare_exchange_strong(self, nullptr)) {
    QELThreads::SetMainThread(0);
    QELSlowCallbackThresholdNs.store(0, std::memory_order_relaxed);
  }
  QELMessengerAccess::Destroy(_loop->messenger);
  _loop->watches.clear();
  _loop->subscriptions.clear();
  _loop->liveSubscriptions = 0;
  // A callback may register another, which runs next.
  while (!_loop->atEnd.empty()) {
    const auto [callback, data] = _loop->atEnd.back();
    _loop->atEnd.pop_back();
    callback(data);
  }
  delete _loop;
}

QELApplication* QELApplication::MainApplication() {
  return gMainApplication.load();
}

int QELApplication::AddFileDescriptor(int descriptor, QELCommand* command, void* data,
                                      QELFileDescriptorCB callback, int* /*unused*/) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::AddFileDescriptor");
  if (descriptor < 0 || !callback) return -1;
  // Refresh the kernel's watch every time: the number may belong to a
  // descriptor that was closed and opened again.
  if (!_loop->poller.Watch(descriptor)) return -1;
  auto& list = _loop->watches[descriptor];
  for (Watch& w : list) {
    if (w.live && w.command == command) {
      w.data = data;
      w.callback = callback;
      return 0;
    }
  }
  list.push_back({command, data, callback, true});
  return 0;
}

int QELApplication::RemoveFileDescriptor(int descriptor, QELCommand* command) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::RemoveFileDescriptor");
  auto it = _loop->watches.find(descriptor);
  if (it == _loop->watches.end()) return -1;
  bool found = false;
  bool anyLive = false;
  for (Watch& w : it->second) {
    if (w.live && !found && w.command == command) {
      w.live = false;
      found = true;
    } else if (w.live) {
      anyLive = true;
    }
  }
  if (!found) return -1;
  if (!anyLive) _loop->poller.Unwatch(descriptor);
  if (_loop->watchDispatchDepth > 0)
    _loop->sweepFds.push_back(descriptor);
  else
    _loop->SweepWatches(descriptor);
  return 0;
}

int QELApplication::Subscribe(int kind, QELCommand* command, void* data, QELSubscribeCB callback,
                              int* /*unused*/) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::Subscribe");
  if ((kind != Idle && kind != EndOfTurn) || !callback) return -1;
  try {
    _loop->subscriptions.push_back(std::make_unique<Subscription>(
        Subscription{kind, command, data, callback, true, _loop->turn}));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  ++_loop->liveSubscriptions;
  return 0;
}

int QELApplication::RemoveSubscribe(int kind, QELCommand* command) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::RemoveSubscribe");
  Subscription* victim = nullptr;
  Subscription* current = _loop->current;
  if (current && current->live && current->kind == kind && current->command == command) {
    victim = current;
  } else {
    for (auto& s : _loop->subscriptions) {
      if (s->live && s->kind == kind && s->command == command) {
        victim = s.get();
        break;
      }
    }
  }
  if (!victim) return -1;
  victim->live = false;
  --_loop->liveSubscriptions;
  if (_loop->subscriptionDispatchDepth == 0) _loop->SweepSubscriptions();
  return 0;
}

int QELApplication::SubscriptionCount() const {
  QEL_ASSERT_MAIN_THREAD("QELApplication::SubscriptionCount");
  return _loop->liveSubscriptions;
}

int QELApplication::AtEnd(QELAtEndCB callback, void* data) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::AtEnd");
  if (!callback) return -1;
  try {
    _loop->atEnd.emplace_back(callback, data);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

namespace {

// A time setting of the loop given in microseconds, kept in nanoseconds.
int SetMicroseconds(std::int64_t& ns, int microseconds) {
  if (microseconds < 0) return -1;
  ns = std::int64_t{microseconds} * 1000;
  return 0;
}

int Microseconds(std::int64_t ns) {
  return static_cast<int>(std::min<std::int64_t>(ns / 1000, INT_MAX));
}

}  // namespace

int QELApplication::SetTurnBudget(int microseconds) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::SetTurnBudget");
  return SetMicroseconds(_loop->turnBudgetNs, microseconds);
}

int QELApplication::TurnBudget() const {
  QEL_ASSERT_MAIN_THREAD("QELApplication::TurnBudget");
  return Microseconds(_loop->turnBudgetNs);
}

int QELApplication::SetIdleSpin(int microseconds) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::SetIdleSpin");
  return SetMicroseconds(_loop->idleSpinNs, microseconds);
}

int QELApplication::IdleSpin() const {
  QEL_ASSERT_MAIN_THREAD("QELApplication::IdleSpin");
  return Microseconds(_loop->idleSpinNs);
}

int QELApplication::ProcessEvents(int timeoutMs) {
  QEL_ASSERT_MAIN_THREAD("QELApplication::ProcessEvents");
  Loop& loop = *_loop;
  if (!loop.poller.Valid() || !loop.messenger) return -1;
  qelhost::Poller::Event events[kPollerEvents];
  const std::int64_t waitBegan = qelhost::Ticks();
  const int ready = loop.Wait(events, kPollerEvents, loop.WaitBound(timeoutMs));
  if (ready < 0) return -1;
  TurnMetrics metrics(loop.metrics, waitBegan);
  ++loop.turn;
  ++loop.turnDepth;
  const bool idle = ready == 0 && !loop.cutShort;
  loop.cutShort = false;
  // In ticks, which the phases read after their callbacks at a third of the
  // clock's cost.
  const std::int64_t deadline =
      loop.turnBudgetNs > 0
          ? metrics.RunBegan() + static_cast<std::int64_t>(static_cast<double>(loop.turnBudgetNs) /
                                                           qelhost::NsPerTick())
          : 0;

  // Once the budget has run out, each phase ends after its callback under
  // way, with the rest still due for the next turn, which comes at once;
  // each phase runs its first callback all the same, so that none starves.
  TurnPhases phases;
  bool jobsReady = false;
  bool cut = false;
  // The phases' bodies run on this thread, the main thread: so they say.
  const int descriptors = phases.Run(Phase::kDescriptors, [&]() QEL_REQUIRES(QELMainThread) {
    return loop.RunReadyDescriptors(events, ready, &jobsReady, deadline, &cut);
  });
  const int jobs = phases.Run(Phase::kMessengerJobs, [&] {
    return jobsReady ? QELMessengerAccess::RunJobs(loop.messenger, deadline, &cut) : 0;
  });
  const int subscriptions = phases.Run(Phase::kSubscriptions, [&]() QEL_REQUIRES(QELMainThread) {
    return loop.RunSubscriptions(idle, deadline, &cut);
  });
  loop.cutShort = cut;
  metrics.Count(descriptors, jobs, subscriptions);
  // A nested turn, run from inside a callback, leaves the end of the
  // transaction to the outermost turn: the frames above it may still be
  // using what was handed to the cleaner.
  const bool outermost = --loop.turnDepth == 0;
  phases.Run(Phase::kEndOfTransaction, [outermost] {
    if (outermost) QELCleaner::EndTransaction();
    return 0;
  });
  metrics.End(outermost);
  loop.lastTurnEndMs = qelhost::NowMs();
  return descriptors + jobs + subscriptions;
}

int QELApplication::Run() {
  QEL_ASSERT_MAIN_THREAD("QELApplication::Run");
  while (!_loop->quit.exchange(false))
    if (ProcessEvents(-1) < 0) return -1;
  return 0;
}

int QELApplication::BackendDescriptor() const {
  QEL_ASSERT_MAIN_THREAD("QELApplication::BackendDescriptor");
  return _loop->poller.Fd();
}

int QELApplication::BackendTimeout() const {
  QEL_ASSERT_MAIN_THREAD("QELApplication::BackendTimeout");
  return _loop->RetestLeft();
}

int QELApplication::GetMetrics(QELLoopMetrics* out) const {
  QEL_ASSERT_MAIN_THREAD("QELApplication::GetMetrics");
  if (!out) return -1;
  *out = _loop->metrics;
  const double nsPerTick = qelhost::NsPerTick();
  out->idleNs = static_cast<std::int64_t>(static_cast<double>(out->idleNs) * nsPerTick);
  out->runningNs = static_cast<std::int64_t>(static_cast<double>(out->runningNs) * nsPerTick);
  return 0;
}

void QELApplication::Quit() {
  _loop->quit.store(true);
  if (_loop->messenger) QELMessengerAccess::Wake(_loop->messenger);
}

QELThrWinMessenger* QELApplication::Messenger() const {
  return _loop->messenger;
}
const char* QELApplication::GetName() const {
  return _loop->name.c_str();
}
