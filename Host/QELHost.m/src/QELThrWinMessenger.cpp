// The main-thread messenger. Consecutive sends of the same job (the same
// function and data, as every wake-up of one binding is) make one run with
// a count: a send that extends the open run is one compare-and-swap, with
// no lock and no allocation. Any other send appends its job to a list
// under a mutex, as a single entry, and touches the open run only to close
// it when it is open. A run opens only when a job follows the same job in
// the list, so that a stream of distinct jobs costs no more than the lock.
// The wake-up descriptor is written only by the send that finds no wake-up
// written since the loop last took the jobs.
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
// closed, and a serial number that changes whenever the run's job may
// change, so that a send that read the job of an earlier run cannot count
// into a later one.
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
  // A job in a list: its function and data, then, when it ran more than
  // once, an entry with no function that gives how many more times. A list
  // of distinct jobs is two words a job, which the loop reads a cache line
  // at a time.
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

  // Counts one more send into the open run when it is open and of this
  // job. Any thread.
  bool Extend(QELThrWinJob f, void* d) {
    std::uint64_t old = word.load(std::memory_order_acquire);
    while (!(old & kClosed) && Count(old) != kCountMask &&
           function.load(std::memory_order_acquire) == f &&
           data.load(std::memory_order_acquire) == d)
      if (word.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return true;
    return false;
  }
  // Closes the open run into `runs`, then appends the job, or opens a run
  // of it when the job appended last is the same. False when memory runs
  // out: nothing is then changed. Any thread, under `mutex`.
  bool Append(QELThrWinJob f, void* d) QEL_REQUIRES(mutex) {
    try {
      MakeRoom(runs, 3);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Only the mutex's holder opens the run: closed now, it stays closed.
    std::uint64_t old = word.load(std::memory_order_relaxed);
    if (!(old & kClosed)) old = CloseOpenRun(old);
    const Entry* newest = runs.empty() ? nullptr : &runs.back();
    if (newest && !newest->function) --newest;  // the repeats of the job before
    if (newest && newest->function == f && newest->data == d) {
      function.store(f, std::memory_order_release);
      data.store(d, std::memory_order_release);
      word.store(NextRun(old) + 1, std::memory_order_release);
    } else {
      runs.push_back(Entry{f, {d}});
    }
    return true;
  }
  // Closes the open run `old`, read under the mutex, and appends it to
  // `runs`, which has room for two more entries; gives the closed word.
  // Any thread, under `mutex`.
  std::uint64_t CloseOpenRun(std::uint64_t old) QEL_REQUIRES(mutex) {
    // Other threads only count into an open run: the exchange gives its
    // last count, and the serial read under the mutex is still the run's.
    old = word.exchange(Closed(old), std::memory_order_acq_rel);
    if (Count(old) != 0)
      AppendRun(runs, function.load(std::memory_order_relaxed),
                data.load(std::memory_order_relaxed), Count(old));
    return Closed(old);
  }
  // Writes the descriptor unless a wake-up was written since the loop last
  // took the jobs. Any thread, after its job is in.
  void WakeIfIdle() {
    if (!signalled.load(std::memory_order_relaxed) &&
        !signalled.exchange(true, std::memory_order_relaxed)) {
      wakeUps.fetch_add(1, std::memory_order_relaxed);
      wake.Signal();
    }
  }

  // The senders' line.
  alignas(64) std::atomic<std::uint64_t> word{kClosed};
  std::atomic<QELThrWinJob> function{nullptr};  // the open run's job
  std::atomic<void*> data{nullptr};
  std::atomic<bool> signalled{false};             // a wake-up was written since the last take
  QELMutex mutex;                                 // taken by the sends that append, and by the loop
  std::vector<Entry> runs QEL_GUARDED_BY(mutex);  // closed runs, oldest first
  // Moves the closed runs, then the open run, behind the runs still to be
  // run, and opens an empty run of the same job for the next sends. False
  // when memory runs out: nothing is then taken.
  bool TakeRuns() QEL_REQUIRES(mutex) {
    try {
      MakeRoom(runs, 2);
      if (!running.empty()) MakeRoom(running, runs.size() + 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    const std::uint64_t old = word.load(std::memory_order_relaxed);
    word.store(NextRun(old & kClosed ? old : CloseOpenRun(old)), std::memory_order_release);
    if (running.empty())
      running.swap(runs);  // the usual case: no nested turn is walking
    else
      running.insert(running.end(), runs.begin(), runs.end());
    runs.clear();
    return true;
  }

  std::atomic<long> wakeUps{0};
  qelhost::WakeFd wake;
  // Main thread only, on a line of its own: the runs taken from the
  // senders, and how far the loop got through them. A job that runs a
  // nested turn goes on with this same walk there, so that every job still
  // runs once, in the order sent.
  alignas(64) std::vector<Entry> running;  // kept to reuse its memory
  std::size_t next = 0;                    // the entry to run next
  std::uint64_t repeatsDone = 0;           // of the repeats entry at `next`
};

int QELThrWinMessenger::Send(void* data, QELThrWinJob function) {
  if (!function) return -1;
  State& s = *_state;
  if (!s.Extend(function, data)) {
    QELMutexLock lock(s.mutex);
    if (!s.Append(function, data)) return -1;
  }
  s.WakeIfIdle();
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
  s.signalled.store(false, std::memory_order_relaxed);
  {
    QELMutexLock lock(s.mutex);
    if (!s.TakeRuns()) s.WakeIfIdle();  // the next turn tries again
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
