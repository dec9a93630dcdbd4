// The main-thread messenger. Consecutive sends of the same job (the same
// function and data, as every wake-up of one binding is) make one run with
// a count: a send that extends the open run is one compare-and-swap, with
// no lock and no allocation. Any other send appends its job to a list
// under a mutex, as a single entry, and touches the open run only to close
// it when it is open. A run opens only when a job follows the same job in
// the list, so that a stream of distinct jobs costs no more than the lock.
// The wake-up descriptor is written only by the send that finds no wake-up
// written since the loop last took the jobs. The loop watches it
// edge-triggered and never reads it, so that a wake-up costs the loop no
// system call besides its wait.
#include "QELThrWinMessenger.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "QELMessengerAccess.h"
#include "QELPlatform.h"
#include "QELSlowCallback.h"
#include "QELThreads.h"

namespace {
// The most jobs and marks the loop's lists keep their memory for after a
// burst.
constexpr std::size_t kKeptRuns = 4096;
// How many jobs run between two reads of the clock against a turn's budget.
constexpr long kJobsPerClockRead = 4;
// How far ahead of the job it runs the loop fetches a job's data, which is
// most often the address of what the job reads first; fetching what is not
// an address is harmless.
constexpr std::size_t kPrefetch = 4;

// The open run's word:
//
//    63                           33   32    31                       0
//   +-------------------------------+-------+--------------------------+
//   |            serial             | closed|          count           |
//   +-------------------------------+-------+--------------------------+
//
// count: the sends counted into the run (each by one compare-and-swap);
// closed: no send may count into it, and only the mutex's holder opens it
// again; serial: changes whenever the run's job may change, so that a send
// that read the job of an earlier run cannot count into a later one.
//
//   open, count n --(a send of the run's job)--> open, count n + 1
//   open, count n --(an append or a take closes it)--> closed, count n
//   closed --(the mutex's holder opens a run)--> open, count 0 or 1, serial + 1
constexpr std::uint64_t kCountMask = 0xFFFFFFFFu;
constexpr std::uint64_t kClosed = std::uint64_t{1} << 32;
constexpr std::uint64_t kSerialUnit = std::uint64_t{1} << 33;

std::uint64_t Count(std::uint64_t word) {
  return word & kCountMask;
}
// `word` closed, with the count it had.
std::uint64_t Closed(std::uint64_t word) {
  return word | kClosed;
}
// An empty open run, with the serial after `word`'s.
std::uint64_t NextRun(std::uint64_t word) {
  return (word & ~(kCountMask | kClosed)) + kSerialUnit;
}

// The droppers that SetDropper registered, by function: read only when a
// messenger ends, so that they cost the sends nothing.
struct Dropper {
  QELThrWinJob function = nullptr;  // null: a free entry
  QELThrWinJob dropper = nullptr;
};
using Droppers = std::array<Dropper, QELThrWinMessenger::kMaxDroppers>;
struct DropperRegistry {
  QELMutex mutex;
  Droppers droppers QEL_GUARDED_BY(mutex);
};
DropperRegistry& TheDropperRegistry() {
  static DropperRegistry registry;  // trivially destructible: no end at exit
  return registry;
}
// A copy of the droppers registered now, for a messenger that ends.
Droppers CurrentDroppers() {
  DropperRegistry& registry = TheDropperRegistry();
  QELMutexLock lock(registry.mutex);
  return registry.droppers;
}
// `function`'s dropper in `droppers`, or null.
QELThrWinJob DropperOf(const Droppers& droppers, QELThrWinJob function) {
  for (const Dropper& d : droppers)
    if (d.function == function) return d.dropper;
  return nullptr;
}
}  // namespace

// Memory ordering: a send's compare-and-swap on `word` releases its data,
// and whoever closes the run acquires it there; a send that appends
// releases its data with the mutex. The open run's job is written only
// while the run is closed, with release, and read with acquire: a send
// that read a newer job than its word's then fails its compare-and-swap,
// since the closing came first. The loop clears `signalled` and then takes
// the jobs under the mutex, closing the open run: a send whose job the
// take missed appended after it (the mutex orders them) or counted into
// the run the take opened again (its compare-and-swap read the take's
// store), so its read of `signalled` comes after the clearing and it
// writes the descriptor.
struct QELThrWinMessenger::State {
  // Where a walk through a list of jobs is: the job to give next, the mark
  // to pass next, the function of the job before `next`, and how many of
  // the repeats at `mark` were given.
  struct Walk {
    std::size_t next = 0;
    std::size_t mark = 0;
    QELThrWinJob current = nullptr;
    std::uint64_t repeatsDone = 0;
  };

  // Jobs in the order sent: one word a job, its data, which the loop reads
  // a cache line at a time, and apart from them the marks that say where
  // the function changes and which jobs ran more than once. A stream of
  // distinct jobs of one function is one word a job and one mark. The
  // newest job is kept beside the words too, so that an append writes the
  // words without reading them, and touches the marks only when it needs
  // one: the fields an append of such a stream uses come first, to share
  // the line of the mutex.
  struct List {
    struct Mark {
      std::size_t at;         // the job marked
      QELThrWinJob function;  // from the job at `at` on; null: a repeats mark
      std::uint64_t repeats;  // of a repeats mark: how many more times `at` runs
    };
    std::vector<void*> data;
    QELThrWinJob last = nullptr;  // the newest job's function; null while empty
    void* lastData = nullptr;     // the newest job's data
    std::vector<Mark> marks;      // by `at`, a job's function mark before its repeats mark

    // Makes room for `jobs` more jobs and `more` more marks, at least
    // doubling a vector when it grows, so that appending stays amortised
    // constant. Throws std::bad_alloc.
    void MakeRoom(std::size_t jobs, std::size_t more) {
      Grow(data, jobs);
      if (more != 0) Grow(marks, more);
    }
    // Appends a run of `count` > 0, with room made for one job and two marks.
    void AppendRun(QELThrWinJob job, void* d, std::uint64_t count) {
      if (job != last) marks.push_back(Mark{data.size(), job, 0});
      last = job;
      lastData = d;
      data.push_back(d);
      if (count > 1) marks.push_back(Mark{data.size() - 1, nullptr, count - 1});
    }
    bool NewestIs(QELThrWinJob job, void* d) const { return last == job && lastData == d; }
    // Appends `other`, with room made for it.
    void Append(const List& other) {
      const std::size_t base = data.size();
      data.insert(data.end(), other.data.begin(), other.data.end());
      for (Mark m : other.marks) {
        m.at += base;
        marks.push_back(m);
      }
      last = other.last;
      lastData = other.lastData;
    }
    void Clear() {
      data.clear();
      marks.clear();
      last = nullptr;
      lastData = nullptr;
    }
    // Gives the job at `place` in the order sent, and moves past it;
    // false at the end. Reads the list afresh at each step, since the job
    // run last may have added jobs and marks.
    bool Step(Walk& place, QELThrWinJob* f, void** d) const {
      for (;;) {
        if (place.mark < marks.size() && marks[place.mark].at < place.next) {
          // The repeats of the job given last.
          if (place.repeatsDone == marks[place.mark].repeats) {
            ++place.mark;
            place.repeatsDone = 0;
            continue;
          }
          ++place.repeatsDone;
          *d = data[place.next - 1];
        } else if (place.mark < marks.size() && marks[place.mark].at == place.next &&
                   marks[place.mark].function) {
          place.current = marks[place.mark++].function;
          continue;
        } else if (place.next < data.size()) {
          if (place.next + kPrefetch < data.size())
            __builtin_prefetch(data[place.next + kPrefetch]);
          *d = data[place.next++];
        } else {
          return false;
        }
        *f = place.current;
        return true;
      }
    }

   private:
    template <typename T>
    static void Grow(std::vector<T>& v, std::size_t more) {
      if (v.capacity() - v.size() < more) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
    }
  };

  // Counts one more send into the open run when it is open and of this
  // job. Any thread.
  bool Extend(QELThrWinJob f, void* d) {
    // Acquire, with the release that opened the run (Append, TakeRuns): the
    // job read next is the run's or newer; the job's acquire loads pair with
    // its release stores, made while the run was closed.
    std::uint64_t old = word.load(std::memory_order_acquire);
    while (!(old & kClosed) && Count(old) != kCountMask &&
           function.load(std::memory_order_acquire) == f &&
           data.load(std::memory_order_acquire) == d)
      // Release: the send's data reaches whoever closes the run, through
      // the acquire of CloseOpenRun's exchange.
      if (word.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return true;
    return false;
  }
  // Closes the open run into `runs`, then appends the job, or opens a run
  // of it when the job appended last is the same. False when memory runs
  // out: nothing is then changed. Any thread, under `mutex`.
  bool Append(QELThrWinJob f, void* d) QEL_REQUIRES(mutex) {
    // Only the mutex's holder opens the run: closed now, it stays closed.
    std::uint64_t old = word.load(std::memory_order_relaxed);
    const bool open = !(old & kClosed);
    try {
      // Closing an open run appends a job and up to two marks; the job
      // needs a mark when its function is not the newest job's.
      runs.MakeRoom(2, open ? 3 : f != runs.last ? 1 : 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (open) old = CloseOpenRun(old);
    if (runs.NewestIs(f, d)) {
      // The job, with release while the run is closed: a send that acquires
      // it acquires the closing first, and its compare-and-swap fails on an
      // older word.
      function.store(f, std::memory_order_release);
      data.store(d, std::memory_order_release);
      // Release: opens the run; a send that acquires the word sees its job.
      word.store(NextRun(old) + 1, std::memory_order_release);
    } else {
      runs.AppendRun(f, d, 1);
    }
    return true;
  }
  // Closes the open run `old`, read under the mutex, and appends it to
  // `runs`, which has room for a job and two marks; gives the closed word.
  // Any thread, under `mutex`.
  std::uint64_t CloseOpenRun(std::uint64_t old) QEL_REQUIRES(mutex) {
    // Other threads only count into an open run: the exchange gives its
    // last count, and the serial read under the mutex is still the run's.
    // Acquire, with the counting sends' releases: their data is seen here.
    old = word.exchange(Closed(old), std::memory_order_acq_rel);
    if (Count(old) != 0)
      runs.AppendRun(function.load(std::memory_order_relaxed), data.load(std::memory_order_relaxed),
                     Count(old));
    return Closed(old);
  }
  // Writes the descriptor unless a wake-up was written since the loop last
  // took the jobs, counting it in `wakeUps`. Any thread, after its job is in.
  void WakeIfIdle(std::atomic<long>& wakeUps) {
    if (!signalled.load(std::memory_order_relaxed) &&
        !signalled.exchange(true, std::memory_order_relaxed)) {
      wakeUps.fetch_add(1, std::memory_order_relaxed);
      wake.Signal();
    }
  }

  // The open run, on a line of its own: read by every send, written only
  // by the sends that count into the run and when a run opens or closes.
  alignas(64) std::atomic<std::uint64_t> word{kClosed};
  std::atomic<QELThrWinJob> function{nullptr};  // the open run's job
  std::atomic<void*> data{nullptr};
  // Apart from the run, since the loop clears it at every take: read by
  // every send, written once a take by a send and by the loop.
  alignas(64) std::atomic<bool> signalled{false};  // a wake-up was written since the last take
  // What an append touches, on one line, which passes from sender to
  // sender with the mutex.
  alignas(64) QELMutex mutex;       // taken by the sends that append, and by the loop
  List runs QEL_GUARDED_BY(mutex);  // closed runs, oldest first
  // Moves the closed runs, then the open run if there is one, behind the
  // runs still to be run; an open run is opened again, empty, with the same
  // job, for the next sends. False when memory runs out: nothing is then
  // taken.
  bool TakeRuns() QEL_REQUIRES(mutex) {
    try {
      runs.MakeRoom(1, 2);
      if (!running.data.empty()) running.MakeRoom(runs.data.size() + 1, runs.marks.size() + 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // A closed run stays closed: the sends then append under the mutex,
    // which orders them after this take, and the take leaves the line of
    // the run alone, which every send reads.
    const std::uint64_t old = word.load(std::memory_order_relaxed);
    // Release: opens the run again, its job unchanged, for Extend's acquire.
    if (!(old & kClosed)) word.store(NextRun(CloseOpenRun(old)), std::memory_order_release);
    if (running.data.empty())
      std::swap(running, runs);  // the usual case: no nested turn is walking
    else
      running.Append(runs);
    runs.Clear();
    return true;
  }

  // Hands each job still held, in the order sent, to its function's dropper
  // in `droppers`; the jobs are then gone. At the end only, once no send is
  // under way and none can start: the droppers run with no lock held.
  void DropJobs(const Droppers& droppers) {
    List held;
    std::uint64_t open = 0;
    {
      QELMutexLock lock(mutex);
      std::swap(held, runs);
      // The open run holds the newest jobs: every append closes it first.
      const std::uint64_t old = word.load(std::memory_order_relaxed);
      if (!(old & kClosed)) open = Count(old);
    }
    QELThrWinJob f = nullptr;
    void* d = nullptr;
    // The oldest first: what a walk cut short by a turn's budget left.
    while (running.Step(walk, &f, &d))
      if (const QELThrWinJob dropper = DropperOf(droppers, f)) dropper(d);
    Walk through;
    while (held.Step(through, &f, &d))
      if (const QELThrWinJob dropper = DropperOf(droppers, f)) dropper(d);
    const QELThrWinJob dropper =
        open != 0 ? DropperOf(droppers, function.load(std::memory_order_relaxed)) : nullptr;
    if (dropper)
      for (std::uint64_t i = 0; i < open; ++i) dropper(data.load(std::memory_order_relaxed));
  }

  qelhost::WakeFd wake;
  // Main thread only, on a line of its own: the runs taken from the
  // senders, and how far the loop got through them. A job that runs a
  // nested turn goes on with this same walk there, so that every job still
  // runs once, in the order sent.
  alignas(64) List running;  // kept to reuse its memory
  Walk walk;
};

namespace {

// The messenger of the main application, published for QELThrWinInit so
// that a thread asking for it never reads the application itself.
std::atomic<QELThrWinMessenger*> gMainMessenger{nullptr};

// Messengers whose applications have ended: kept, and reachable, for the
// threads that may still hold them.
struct Retired {
  QELMutex mutex;
  std::vector<QELThrWinMessenger*> messengers QEL_GUARDED_BY(mutex);
};
Retired& TheRetired() {
  static auto* retired = new Retired;  // lives until the process ends
  return *retired;
}

// The calling thread's slot among the sends under way.
int SendSlot(int slots) {
  static std::atomic<unsigned> next{0};
  thread_local const int slot =
      static_cast<int>(next.fetch_add(1, std::memory_order_relaxed) % static_cast<unsigned>(slots));
  return slot;
}

}  // namespace

int QELThrWinMessenger::Send(void* data, QELThrWinJob function) {
  if (!function) return -1;
  // Sequentially consistent, with the end's store and loads: either the
  // end sees this send under way and waits for it, or the send sees the end.
  std::atomic<std::uint32_t>& underWay = _sends[SendSlot(kSendSlots)].count;
  underWay.fetch_add(1, std::memory_order_seq_cst);
  int result = -1;
  if (!_ended.load(std::memory_order_seq_cst)) {
    State& s = *_state;
    bool queued = s.Extend(function, data);
    if (!queued) {
      QELMutexLock lock(s.mutex);
      queued = s.Append(function, data);
    }
    if (queued) {
      s.WakeIfIdle(_wakeUps);
      result = 0;
    }
  }
  // Release: the end's acquire load sees everything this send did.
  underWay.fetch_sub(1, std::memory_order_release);
  return result;
}

long QELThrWinMessenger::WakeUps() const {
  return _wakeUps.load(std::memory_order_relaxed);
}

int QELThrWinMessenger::SetDropper(QELThrWinJob function, QELThrWinJob dropper) {
  if (!function) return -1;
  DropperRegistry& registry = TheDropperRegistry();
  QELMutexLock lock(registry.mutex);
  Dropper* unused = nullptr;
  for (Dropper& d : registry.droppers) {
    if (d.function == function) {
      d = dropper ? Dropper{function, dropper} : Dropper{};
      return 0;
    }
    if (!d.function && !unused) unused = &d;
  }
  if (!dropper) return 0;
  if (!unused) return -1;
  *unused = Dropper{function, dropper};
  return 0;
}

QELThrWinMessenger* QELMessengerAccess::Create() {
  auto* state = new (std::nothrow) QELThrWinMessenger::State;
  if (!state) return nullptr;
  if (!state->wake.Valid()) {
    delete state;
    return nullptr;
  }
  auto* messenger = new (std::nothrow) QELThrWinMessenger(state);
  if (!messenger) delete state;
  return messenger;
}

void QELMessengerAccess::Destroy(QELThrWinMessenger* messenger) {
  if (!messenger) return;
  if (gMainMessenger.load(std::memory_order_relaxed) == messenger) Publish(nullptr);
  messenger->_ended.store(true, std::memory_order_seq_cst);
  for (QELThrWinMessenger::SendsUnderWay& sends : messenger->_sends)
    while (sends.count.load(std::memory_order_seq_cst) != 0) qelhost::Yield();
  // The waits above acquired what each send released as it left: the jobs
  // it queued are all seen here.
  messenger->_state->DropJobs(CurrentDroppers());
  delete messenger->_state;
  messenger->_state = nullptr;
  Retired& retired = TheRetired();
  QELMutexLock lock(retired.mutex);
  try {
    retired.messengers.push_back(messenger);
  } catch (const std::bad_alloc&) {
    // Unreachable now, but never freed: a late send still finds it ended.
  }
}

void QELMessengerAccess::Publish(QELThrWinMessenger* messenger) {
  gMainMessenger.store(messenger, std::memory_order_release);
}

int QELMessengerAccess::Fd(const QELThrWinMessenger* messenger) {
  return messenger->_state->wake.Fd();
}

void QELMessengerAccess::Wake(const QELThrWinMessenger* messenger) {
  messenger->_state->wake.Signal();
}

int QELMessengerAccess::RunJobs(QELThrWinMessenger* messenger, std::int64_t deadline, bool* cut) {
  QELThrWinMessenger::State& s = *messenger->_state;
  // Clear the flag, then take the jobs: a send after the take finds no
  // wake-up written and writes the descriptor again, which the loop's
  // edge-triggered watch reports to its next wait, so no job waits without
  // a turn. An open run stays open, empty, for the next sends.
  s.signalled.store(false, std::memory_order_relaxed);
  {
    QELMutexLock lock(s.mutex);
    if (!s.TakeRuns()) s.WakeIfIdle(messenger->_wakeUps);  // the next turn tries again
  }
  long ran = 0;
  QELThrWinJob function = nullptr;
  void* data = nullptr;
  while (s.running.Step(s.walk, &function, &data)) {
    const QELSlowCallbackTimer timer("messenger job", nullptr);
    function(data);
    timer.End();
    ++ran;
    // Past the budget, the walk stops where it is and the next turn goes
    // on from there (a nested turn would too). Most jobs are short: the
    // clock is read every few of them.
    if (deadline != 0 && ran % kJobsPerClockRead == 0 && qelhost::Ticks() >= deadline) {
      *cut = true;
      s.WakeIfIdle(messenger->_wakeUps);
      return static_cast<int>(std::min<long>(ran, INT_MAX));
    }
  }
  // The walk is over, here or in a nested turn: the next one starts afresh.
  s.running.Clear();
  s.walk = QELThrWinMessenger::State::Walk();
  // Keep the lists' memory for ordinary turns, but give back what a burst grew.
  if (s.running.data.capacity() > kKeptRuns || s.running.marks.capacity() > kKeptRuns)
    s.running = QELThrWinMessenger::State::List();
  return static_cast<int>(std::min<long>(ran, INT_MAX));
}

QELThrWinMessenger* QELThrWinInit(void* /*unused*/) {
  // Acquire, with Publish: the messenger was made before it was published.
  return gMainMessenger.load(std::memory_order_acquire);
}
