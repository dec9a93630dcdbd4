// The main-thread messenger. Consecutive sends of the same job (the same
// function and data, as every wake-up of one binding is) make one run with
// a count: a send that extends the open run is one compare-and-swap, with
// no lock and no allocation. A send of another job closes the open run
// into a list under a mutex and opens its own. The wake-up descriptor is
// written only by the send that finds no wake-up written since the loop
// last took the jobs.
#include "QELThrWinMessenger.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "QELApplication.h"
#include "QELMessengerAccess.h"
#include "QELPlatform.h"
#include "QELSlowCallback.h"
#include "QELThreads.h"

namespace {
constexpr std::size_t kKeptRuns = 4096;

// The open run's word: its count in the low 32 bits, then whether it is
// closed, whether a wake-up was written since the loop last took the jobs,
// and a serial number that changes whenever the run's job may change, so
// that a send that read the job of an earlier run cannot count into a
// later one.
constexpr std::uint64_t kCountMask = 0xFFFFFFFFu;
constexpr std::uint64_t kClosed = std::uint64_t{1} << 32;
constexpr std::uint64_t kSignalled = std::uint64_t{1} << 33;
constexpr std::uint64_t kSerialUnit = std::uint64_t{1} << 34;

std::uint64_t Count(std::uint64_t word) {
  return word & kCountMask;
}
// An empty open run, with the serial after `word`'s.
std::uint64_t NextRun(std::uint64_t word) {
  return (word & ~(kCountMask | kClosed | kSignalled)) + kSerialUnit;
}
}  // namespace

// Memory ordering: a send's compare-and-swap on `word` releases its data,
// and whoever closes the run acquires it there. The open run's job is
// written only while the run is closed, with release, and read with
// acquire: a send that read a newer job than its word's then fails its
// compare-and-swap, since the closing came first.
struct QELThrWinMessenger::State {
  // A run in a list: its job, then, when it ran more than once, an entry
  // with no function that gives how many more times. A list of distinct
  // jobs is two words a job, which the loop reads a cache line at a time.
  struct Entry {
    QELThrWinJob function;  // null: the repeats of the entry before
    union {
      void* data;
      std::uint64_t repeats;
    };
  };
  // Makes room for `more` entries, at least doubling the list when it
  // grows, so that appending stays amortised constant. Throws std::bad_alloc.
  static void MakeRoom(std::vector<Entry>& list, std::size_t more) {
    if (list.capacity() - list.size() < more)
      list.reserve(std::max(list.size() + more, 2 * list.capacity()));
  }
  // Appends a run of `count` > 0; the list has room for two more entries.
  static void AppendRun(std::vector<Entry>& list, QELThrWinJob function, void* data,
                        std::uint64_t count) {
    list.push_back(Entry{function, {data}});
    if (count > 1) {
      Entry repeats{nullptr, {}};
      repeats.repeats = count - 1;
      list.push_back(repeats);
    }
  }

  // Closes the open run and gives its last word. Any thread, under `mutex`.
  std::uint64_t CloseOpenRun() QEL_REQUIRES(mutex) {
    return word.fetch_or(kClosed, std::memory_order_acq_rel);
  }

  std::atomic<std::uint64_t> word{kClosed};
  std::atomic<QELThrWinJob> function{nullptr};  // the open run's job
  std::atomic<void*> data{nullptr};
  QELMutex mutex;  // taken by the sends that open a run, and by the loop
  std::vector<Entry> runs QEL_GUARDED_BY(mutex);  // closed runs, oldest first
  // Moves the closed runs, then the open run of `count` (none when 0),
  // behind the runs still to be run. False when memory runs out: nothing
  // is then taken.
  bool TakeRuns(std::uint64_t count) QEL_REQUIRES(mutex) {
    try {
      MakeRoom(runs, 2);
      if (!running.empty()) MakeRoom(running, runs.size() + 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (count != 0)
      AppendRun(runs, function.load(std::memory_order_acquire),
                data.load(std::memory_order_acquire), count);
    if (running.empty())
      running.swap(runs);  // the usual case: no nested turn is walking
    else
      running.insert(running.end(), runs.begin(), runs.end());
    runs.clear();
    return true;
  }

  std::atomic<long> wakeUps{0};
  qelhost::WakeFd wake;
  // Main thread only: the runs taken from the senders, and how far the
  // loop got through them. A job that runs a nested turn goes on with this
  // same walk there, so that every job still runs once, in the order sent.
  std::vector<Entry> running;     // kept to reuse its memory
  std::size_t next = 0;           // the entry to run next
  std::uint64_t repeatsDone = 0;  // of the repeats entry at `next`
};

int QELThrWinMessenger::Send(void* data, QELThrWinJob function) {
  if (!function) return -1;
  State& s = *_state;
  std::uint64_t old = s.word.load(std::memory_order_acquire);
  bool extended = false;
  while (!extended && !(old & kClosed) && Count(old) != kCountMask &&
         s.function.load(std::memory_order_acquire) == function &&
         s.data.load(std::memory_order_acquire) == data)
    extended = s.word.compare_exchange_weak(old, (old + 1) | kSignalled, std::memory_order_acq_rel,
                                            std::memory_order_acquire);
  if (!extended) {
    QELMutexLock lock(s.mutex);
    old = s.CloseOpenRun();
    if (Count(old) != 0) {
      try {
        State::MakeRoom(s.runs, 2);
      } catch (const std::bad_alloc&) {
        s.word.store(old, std::memory_order_release);  // the run stays open, as it was
        return -1;
      }
      State::AppendRun(s.runs, s.function.load(std::memory_order_relaxed),
                       s.data.load(std::memory_order_relaxed), Count(old));
    }
    s.function.store(function, std::memory_order_release);
    s.data.store(data, std::memory_order_release);
    s.word.store((NextRun(old) + 1) | kSignalled, std::memory_order_release);
  }
  if (!(old & kSignalled)) {
    s.wakeUps.fetch_add(1, std::memory_order_relaxed);
    s.wake.Signal();
  }
  return 0;
}

long QELThrWinMessenger::WakeUps() const {
  return _state->wakeUps.load(std::memory_order_relaxed);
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
  delete messenger->_state;
  delete messenger;
}

int QELMessengerAccess::Fd(const QELThrWinMessenger* messenger) {
  return messenger->_state->wake.Fd();
}

void QELMessengerAccess::Wake(const QELThrWinMessenger* messenger) {
  messenger->_state->wake.Signal();
}

int QELMessengerAccess::RunJobs(QELThrWinMessenger* messenger) {
  QELThrWinMessenger::State& s = *messenger->_state;
  // Clear the descriptor, then take the jobs: a send after the take finds
  // no wake-up written and writes the descriptor again, so no job waits
  // without one. The open run's job stays open, empty, for the next sends.
  s.wake.Drain();
  {
    QELMutexLock lock(s.mutex);
    const std::uint64_t old = s.CloseOpenRun();
    if (s.TakeRuns(Count(old))) {
      s.word.store(NextRun(old), std::memory_order_release);
    } else {
      // The open run stays open, as it was, and the next turn tries again.
      s.word.store(old, std::memory_order_release);
      s.wake.Signal();
    }
  }
  long ran = 0;
  while (s.next < s.running.size()) {
    // Read again for each job: a nested turn may add entries.
    const QELThrWinMessenger::State::Entry entry = s.running[s.next];
    QELThrWinMessenger::State::Entry job = entry;
    if (entry.function) {
      ++s.next;
    } else if (s.repeatsDone == entry.repeats) {
      ++s.next;
      s.repeatsDone = 0;
      continue;
    } else {
      ++s.repeatsDone;
      job = s.running[s.next - 1];
    }
    const QELSlowCallbackTimer timer("messenger job", nullptr);
    job.function(job.data);
    timer.End();
    ++ran;
  }
  // The walk is over, here or in a nested turn: the next one starts afresh.
  s.running.clear();
  s.next = 0;
  s.repeatsDone = 0;
  // Keep the list's memory for ordinary turns, but give back what a burst grew.
  if (s.running.capacity() > kKeptRuns)
    std::vector<QELThrWinMessenger::State::Entry>().swap(s.running);
  return static_cast<int>(std::min<long>(ran, INT_MAX));
}

QELThrWinMessenger* QELThrWinInit(void* /*unused*/) {
  QELApplication* app = QELApplication::MainApplication();
  return app ? app->Messenger() : nullptr;
}
