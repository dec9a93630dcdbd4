// What every event-loop benchmark shares: the sink that checks what reaches
// the main thread, the peers' common interface, where the threads run, the
// producer threads, the sizes (shrunk by QEL_BENCH_SMALL=1), the resident
// set, the allocation count and a watchdog that stops a row which stopped
// delivering.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

class QELApplication;

namespace qelbench {

// Monotonic nanoseconds, the clock of every latency stamp.
inline std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An integer from the environment, or `fallback`.
inline long EnvLong(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end && *end == '\0' ? value : fallback;
}

// QEL_BENCH_SMALL=1: every case runs once, with tiny bursts, so that the
// whole suite takes seconds (the CTest smoke test).
inline bool Small() {
  static const bool small = EnvLong("QEL_BENCH_SMALL", 0) != 0;
  return small;
}

// Sizes of the cases.
struct Sizes {
  long burst;        // messages per iteration of a burst
  long latency;      // messages of one steady-rate run
  long latencyRate;  // messages per second of the steady-rate run
  long fanOut;       // messages per iteration of a fan-out case
  long overload;     // messages of the overload burst
  long fairness;     // messages of the burst that shares its loop with a timer
  int repetitions;   // of the burst, fan-out and fairness cases
  int latencyRepetitions;
};

inline const Sizes& TheSizes() {
  static const Sizes sizes = [] {
    Sizes s{};
    const bool small = Small();
    s.burst = EnvLong("QEL_BENCH_BURST", small ? 2000 : 100000);
    s.latency = EnvLong("QEL_BENCH_LATENCY_MESSAGES", small ? 1000 : 100000);
    s.latencyRate = EnvLong("QEL_BENCH_LATENCY_RATE", 100000);
    s.fanOut = EnvLong("QEL_BENCH_FANOUT", small ? 1000 : 50000);
    s.overload = EnvLong("QEL_BENCH_OVERLOAD", small ? 10000 : 1000000);
    s.fairness = EnvLong("QEL_BENCH_FAIRNESS", small ? 20000 : 1200000);
    s.repetitions = static_cast<int>(EnvLong("QEL_BENCH_REPETITIONS", small ? 1 : 5));
    s.latencyRepetitions =
        static_cast<int>(EnvLong("QEL_BENCH_LATENCY_REPETITIONS", small ? 1 : 5));
    return s;
  }();
  return sizes;
}

// True on the thread that runs the cases and turns every peer's loop, the
// main thread; main() sets it before any case runs.
inline thread_local bool tMainThread = false;

// Checks what reaches the handlers on the main thread: each message of a
// round carries an id of its own, and every id must arrive exactly `copies`
// times (the number of handlers it reaches), on the main thread. A delivery
// of an id that is not in the round, of one already seen `copies` times, or
// on another thread, is wrong: it does not count towards completion and is
// kept as the row's problem, so that a peer that loses, duplicates or adds
// deliveries, or runs them on the wrong thread, fails its row instead of
// looking faster. Main thread only, except `Reset`, which runs before the
// producers start, `Deliver`, which may be called on the wrong thread and
// says so, and `Progress` and `RequestStop`, the watchdog's (any thread).
//
// Memory ordering: the count is stored by the main thread alone and read by
// the watchdog with relaxed loads, which only need to see it change. The
// stop request and the deliveries on other threads are read on the main
// thread after the loop returned; the watchdog's mutex (around the request
// and Disarm) and the producer pool's (around the deliveries) order them.
class Sink {
 public:
  // Expects ids first .. first + count - 1, each `copies` times; keeps each
  // delivery's latency when asked.
  void Reset(std::uint64_t first, std::int64_t count, int copies, bool keepLatencies) {
    _first = first;
    _copies = copies;
    _seen.assign(static_cast<std::size_t>(count), 0);
    _target = count * copies;
    _count.store(0, std::memory_order_relaxed);
    _stalledSeconds.store(0, std::memory_order_relaxed);
    _keep = keepLatencies;
    _latencies.clear();
    if (_keep) _latencies.reserve(static_cast<std::size_t>(_target));
  }
  // One delivery of message `id`, stamped `stamp` (NowNs at the post) when
  // latencies are kept. True when it was the last one expected: the loop
  // may stop.
  bool Deliver(std::uint64_t id, std::int64_t stamp) {
    if (!tMainThread) [[unlikely]] {
      OffMainThread(id);
      return false;
    }
    const std::uint64_t offset = id - _first;
    if (offset >= _seen.size() || _seen[offset] == _copies) {
      Wrong(id, offset < _seen.size());
      return false;
    }
    ++_seen[offset];
    if (_keep) _latencies.push_back(NowNs() - stamp);
    const std::int64_t count = _count.load(std::memory_order_relaxed) + 1;
    _count.store(count, std::memory_order_relaxed);
    return count == _target;
  }
  // After the loop stopped: a round that stopped short is a problem too.
  void EndRound() {
    const std::int64_t count = _count.load(std::memory_order_relaxed);
    if (count == _target && !Stopped()) return;
    if (!_problem.empty()) return;
    const int stalled = _stalledSeconds.load(std::memory_order_relaxed);
    _problem = stalled > 0 ? "no delivery for " + std::to_string(stalled) +
                                 " s: the round was stopped after "
                           : "the loop stopped after ";
    _problem += std::to_string(count);
    _problem += " of ";
    _problem += std::to_string(_target);
    _problem += " deliveries";
  }
  bool Complete() const { return _count.load(std::memory_order_relaxed) == _target; }
  // Whether the watchdog stopped the round.
  bool Stopped() const { return _stalledSeconds.load(std::memory_order_relaxed) > 0; }
  // Whether the loop should keep turning: the round is neither complete
  // nor stopped.
  bool Running() const { return !Complete() && !Stopped(); }
  // The deliveries counted so far in the round. Any thread.
  std::int64_t Progress() const { return _count.load(std::memory_order_relaxed); }
  // The watchdog's: the round made no progress for `seconds`; the loop
  // stops at its next look. Any thread.
  void RequestStop(int seconds) { _stalledSeconds.store(seconds, std::memory_order_relaxed); }
  // What went wrong in any round so far, or "".
  std::string Problem() const {
    std::string text = _problem;
    if (_wrong > 1) {
      text += " (";
      text += std::to_string(_wrong);
      text += " wrong deliveries in all)";
    }
    const long offMain = _offMain.load(std::memory_order_relaxed);
    if (offMain > 0) {
      if (!text.empty()) text += "; ";
      text += std::to_string(offMain);
      text += " deliveries ran on a thread other than the main thread (message ";
      text += std::to_string(_offMainId.load(std::memory_order_relaxed));
      text += " first)";
    }
    return text;
  }
  // The q-quantile (0..1) of the kept latencies, in nanoseconds.
  double Quantile(double q) {
    if (_latencies.empty()) return 0;
    const auto at = static_cast<std::size_t>(q * static_cast<double>(_latencies.size() - 1));
    std::nth_element(_latencies.begin(), _latencies.begin() + static_cast<std::ptrdiff_t>(at),
                     _latencies.end());
    return static_cast<double>(_latencies[at]);
  }
  double Max() const {
    return _latencies.empty()
               ? 0
               : static_cast<double>(*std::max_element(_latencies.begin(), _latencies.end()));
  }

 private:
  void Wrong(std::uint64_t id, bool inRound) {
    if (_wrong++ > 0) return;
    _problem = "message ";
    _problem += std::to_string(id);
    if (inRound) {
      _problem += " delivered more than ";
      _problem += std::to_string(_copies);
      _problem += " time(s)";
    } else {
      _problem += " delivered outside its round (ids ";
      _problem += std::to_string(_first);
      _problem += "..";
      _problem += std::to_string(_first + _seen.size() - 1);
      _problem += " expected)";
    }
  }
  // Any thread but the main thread.
  void OffMainThread(std::uint64_t id) {
    if (_offMain.fetch_add(1, std::memory_order_relaxed) == 0)
      _offMainId.store(id, std::memory_order_relaxed);
  }

  std::uint64_t _first = 0;
  int _copies = 1;
  std::vector<std::uint8_t> _seen;  // deliveries of each id of the round
  std::int64_t _target = 0;
  std::atomic<std::int64_t> _count{0};  // stored by the main thread only
  // Set by the watchdog: the seconds without progress after which it
  // stopped the round; 0 while it runs.
  std::atomic<int> _stalledSeconds{0};
  bool _keep = false;
  std::vector<std::int64_t> _latencies;
  std::int64_t _wrong = 0;  // wrong deliveries in all rounds
  std::string _problem;
  std::atomic<long> _offMain{0};             // deliveries on other threads, in all rounds
  std::atomic<std::uint64_t> _offMainId{0};  // the first of them
};

// A plain heap message for the peers that carry an opaque pointer.
struct Msg {
  std::int64_t stamp;
  std::uint64_t id;
};

// One way of carrying a heap message from producer threads to a handler on
// the main thread, where it reaches the sink. Made, run and destroyed on
// the main thread.
class Peer {
 public:
  explicit Peer(Sink* sink) : _sink(sink) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer() = default;

  // Main thread, before each round of `producers` producer threads.
  virtual void Prepare(int /*producers*/) {}
  // Producer thread `producer`: queues message `id`, stamped `stamp`.
  virtual void Post(int producer, std::uint64_t id, std::int64_t stamp) = 0;
  // Main thread: turns the event loop until the sink is complete.
  virtual void Run() = 0;
  // Makes a Run under way, or the next one, return soon with the round
  // incomplete: the watchdog's, for a round that stopped delivering, after
  // it asked the sink to stop. Any thread.
  virtual void Stop() = 0;

 protected:
  Sink* _sink;
};

using PeerFactory = std::function<std::unique_ptr<Peer>(Sink*)>;

// What a row is compared with: the library's own rows; peers that run one
// posted item per dispatch; peers that hand over a batch per wake-up, of
// which some watch a descriptor; and the lock-free queue, the limit.
enum class PeerKind { kOurs, kOnePerDispatch, kBatching, kDescriptor, kLimit };

inline const char* KindName(PeerKind kind) {
  switch (kind) {
    case PeerKind::kOurs:
      return "ours";
    case PeerKind::kOnePerDispatch:
      return "one-per-dispatch";
    case PeerKind::kBatching:
      return "batching";
    case PeerKind::kDescriptor:
      return "descriptor";
    case PeerKind::kLimit:
      return "limit";
  }
  return "";
}

struct PeerInfo {
  std::string name;  // the row's name
  PeerKind kind;
  std::string description;  // what the row does, for RESULTS.md
  PeerFactory make;
};

// Where the threads of the event-loop cases run, the same for every row:
// the main thread on the first CPU the process may use, producer i on the
// (i mod n)-th of the n others. A producer on the main thread's CPU runs
// several times faster than one on a CPU of its own, so a placement left to
// the scheduler makes a run flip between the two. With one CPU, all share
// it. Made by the main thread before it pins itself (`Instance` from main()
// first); any thread may pin itself afterwards.
class Placement {
 public:
  static const Placement& Instance() {
    static const Placement placement;
    return placement;
  }
  void PinMain() const { Pin(_main); }
  // False when the producers share the main thread's CPU (the only one).
  bool ProducersHaveOwnCpus() const { return !_producers.empty(); }
  void PinProducer(int index) const {
    Pin(_producers.empty() ? _main
                           : _producers[static_cast<std::size_t>(index) % _producers.size()]);
  }
  std::string Describe() const {
    std::string text = "main thread on CPU ";
    text += std::to_string(_main);
    if (_producers.empty()) return text + ", producers on the same CPU (the only one)";
    text += _producers.size() == 1 ? "; producers on CPU "
                                   : "; producer i on the (i mod n)-th of CPUs ";
    for (std::size_t i = 0; i < _producers.size(); ++i) {
      if (i) text += ',';
      text += std::to_string(_producers[i]);
    }
    return text;
  }

 private:
  Placement() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        if (_main < 0) {
          _main = cpu;
        } else {
          _producers.push_back(cpu);
        }
      }
    }
  }
  void Pin(int cpu) const {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
      std::fprintf(stderr, "qel_bench: cannot pin a thread to CPU %d\n", cpu);
  }

  int _main = -1;
  std::vector<int> _producers;
};

// Producer threads that wait for a round, run `work(index)` and wait again;
// producer i runs where the placement puts it.
class ProducerPool {
 public:
  ProducerPool(int count, std::function<void(int)> work)
      : _work(std::move(work)), _finished(count) {
    for (int i = 0; i < count; ++i) _threads.emplace_back([this, i] { Loop(i); });
  }
  ProducerPool(const ProducerPool&) = delete;
  ProducerPool& operator=(const ProducerPool&) = delete;
  ~ProducerPool() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _stop = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) t.join();
  }

  // Starts a round once the previous one is over.
  void Start() {
    std::unique_lock<std::mutex> lock(_mutex);
    _done.wait(lock, [this] { return _finished == static_cast<int>(_threads.size()); });
    _finished = 0;
    ++_round;
    lock.unlock();
    _wake.notify_all();
  }
  // Waits until every producer has finished the current round.
  void Wait() {
    std::unique_lock<std::mutex> lock(_mutex);
    _done.wait(lock, [this] { return _finished == static_cast<int>(_threads.size()); });
  }

 private:
  void Loop(int index) {
    Placement::Instance().PinProducer(index);
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(_mutex);
        _wake.wait(lock, [&] { return _stop || _round != seen; });
        if (_stop) return;
        seen = _round;
      }
      _work(index);
      {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_finished;
      }
      _done.notify_all();
    }
  }

  std::function<void(int)> _work;
  int _finished;  // producers done with the current round (all, before the first)
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _done;
  std::uint64_t _round = 0;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

// The mean time, in nanoseconds, for a cache line to go from the calling
// thread (the main thread, pinned) to a thread on producer 0's CPU and
// back; 0 when they share a CPU. On a virtual machine the host may place
// two virtual CPUs close together or far apart, and move them while a run
// goes on; every row's figures follow that, so the burst reports it. Main
// thread, between rounds.
inline double LineRoundTripNs() {
  if (!Placement::Instance().ProducersHaveOwnCpus()) return 0;
  constexpr std::int64_t kTrips = 2000;
  alignas(64) std::atomic<std::int64_t> ball{0};  // odd: the producer's turn
  std::thread partner([&ball] {
    Placement::Instance().PinProducer(0);
    for (std::int64_t i = 0; i < kTrips; ++i) {
      while (ball.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      ball.store(2 * i + 2, std::memory_order_release);
    }
  });
  // The first trips wait for the partner to start: they are not timed.
  ball.store(1, std::memory_order_release);
  while (ball.load(std::memory_order_acquire) != 2) {
  }
  const std::int64_t start = NowNs();
  for (std::int64_t i = 1; i < kTrips; ++i) {
    ball.store(2 * i + 1, std::memory_order_release);
    while (ball.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const std::int64_t end = NowNs();
  partner.join();
  return static_cast<double>(end - start) / static_cast<double>(kTrips - 1);
}

// How many of `total` messages producer `index` of `count` posts.
inline long Share(long total, int count, int index) {
  return total / count + (index < total % count ? 1 : 0);
}

// The resident set in bytes, from /proc/self/statm.
inline double ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  long size = 0;
  long resident = 0;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  static const long page = sysconf(_SC_PAGESIZE);
  return n == 2 ? static_cast<double>(resident) * static_cast<double>(page) : 0;
}

// Watches each run of an event loop. A run whose sink counts no delivery
// for QEL_BENCH_STALL_S seconds (10) has lost a message, or stopped: the
// watchdog asks the sink to stop and the run's `stop` to end the loop, and
// the row fails with what arrived, while the suite goes on. A run that
// takes longer than QEL_BENCH_WATCHDOG_S seconds (300) in all, stopped or
// not, ends the process with status 3: its loop does not stop.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static auto* dog = new Watchdog;  // lives until the process ends
    return *dog;
  }
  // Watches a run named `what` whose progress `sink` counts (null: only the
  // whole run's limit applies); `stop` ends it from the watchdog's thread.
  // Main thread.
  void Arm(const std::string& what, Sink* sink, std::function<void()> stop) {
    std::lock_guard<std::mutex> lock(_mutex);
    _what = what;
    _sink = sink;
    _stop = std::move(stop);
    _progress = sink ? sink->Progress() : 0;
    _lastProgressNs = NowNs();
    _deadlineNs = _lastProgressNs + _limitNs;
  }
  // Ends the watch. Once it returns, the watchdog calls no `stop` of that
  // run, and the sink shows whether it was asked to stop (the mutex orders
  // the request before this). Main thread.
  void Disarm() {
    std::lock_guard<std::mutex> lock(_mutex);
    _deadlineNs = 0;
    _sink = nullptr;
    _stop = nullptr;
  }

 private:
  Watchdog()
      : _limitNs(EnvLong("QEL_BENCH_WATCHDOG_S", 300) * 1000000000LL),
        _stallS(static_cast<int>(EnvLong("QEL_BENCH_STALL_S", 10))) {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Look();
      }
    }).detach();
  }
  void Look() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_deadlineNs == 0) return;
    const std::int64_t now = NowNs();
    if (now > _deadlineNs) {
      std::fprintf(stderr, "qel_bench: %s did not complete in time\n", _what.c_str());
      std::fflush(stderr);
      std::_Exit(3);
    }
    if (!_sink || _sink->Stopped()) return;
    const std::int64_t progress = _sink->Progress();
    if (progress != _progress) {
      _progress = progress;
      _lastProgressNs = now;
    } else if (now - _lastProgressNs > _stallS * 1000000000LL) {
      std::fprintf(stderr, "qel_bench: %s delivered nothing for %d s: stopping it\n", _what.c_str(),
                   _stallS);
      _sink->RequestStop(_stallS);
      if (_stop) _stop();
    }
  }

  const std::int64_t _limitNs;
  const int _stallS;
  std::mutex _mutex;
  // The run watched, under _mutex.
  std::string _what;
  Sink* _sink = nullptr;
  std::function<void()> _stop;
  std::int64_t _progress = 0;
  std::int64_t _lastProgressNs = 0;
  std::int64_t _deadlineNs = 0;  // 0: no run watched
};

// The settings every case shares: real time, `repetitions` runs of which
// the aggregates (with the lowest and highest) are shown, and one iteration
// each under QEL_BENCH_SMALL.
inline benchmark::internal::Benchmark* Shape(benchmark::internal::Benchmark* b, int repetitions) {
  b->UseRealTime()->Repetitions(repetitions)->DisplayAggregatesOnly(repetitions > 1);
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  });
  b->ComputeStatistics("max", [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  });
  if (Small()) b->Iterations(1);
  return b;
}

// The rows that failed in this process: main() ends with status 1 if any
// did, so that the smoke tests catch a peer that loses or adds messages.
inline int& FailedRows() {
  static int failed = 0;
  return failed;
}

// Fails the running case with `why`. Main thread.
inline void FailRow(benchmark::State& state, const std::string& why) {
  ++FailedRows();
  state.SkipWithError(why.c_str());
}

// The allocations made while counting is on, by every thread: each call of
// malloc, calloc, realloc or an aligned allocation, operator new's
// included (the qel_bench binary replaces malloc to count them), and each
// block taken from the host's pools, which map their memory themselves.
// Main thread.
struct Allocations {
  std::uint64_t mallocs;
  std::uint64_t poolTakes;
};
void StartCountingAllocations();
Allocations StopCountingAllocations();  // the allocations since the start

// The peers of each library, registered by the files that build them; the
// library's also adds rows run by the latency case only.
void AddQelPeers(std::vector<PeerInfo>& peers, std::vector<PeerInfo>& latencyOnly);
void AddAsioPeers(std::vector<PeerInfo>& peers);
void AddUvPeers(std::vector<PeerInfo>& peers);
void AddGlibPeers(std::vector<PeerInfo>& peers);
void AddQtPeers(std::vector<PeerInfo>& peers);
void AddEventPeers(std::vector<PeerInfo>& peers);
void AddMoodycamelPeers(std::vector<PeerInfo>& peers);
// Rows that go wrong on purpose, for the test of the harness's checks
// (QEL_BENCH_SELF_TEST=1): one loses a message, one delivers a message on
// its producer's thread, one is sound.
void AddSelfTestPeers(std::vector<PeerInfo>& peers);

// An event loop that runs the application's turns, for the library's rows
// inside GLib's, Qt's or libuv's loop, or the application's own: Run turns
// it until Quit, which the last delivery of a round calls. Made, run and
// destroyed on the main thread, but for Stop.
class HostLoop {
 public:
  HostLoop() = default;
  HostLoop(const HostLoop&) = delete;
  HostLoop& operator=(const HostLoop&) = delete;
  virtual ~HostLoop() = default;
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // As Quit, from any thread, for a Run under way or the next one.
  virtual void Stop() = 0;
  // Calls `tick` on the main thread from this loop's own timer, `periodMs`
  // after its last firing each time, until the loop goes.
  virtual void StartTimer(int periodMs, std::function<void()> tick) = 0;
};

using HostLoopFactory = std::function<std::unique_ptr<HostLoop>()>;

// Adds the rows qel_typed_<suffix> and qel_mtmq_<suffix>: the library's
// typed queue and main-thread queue with their turns run by the loops that
// `make` gives, which `where` describes.
void AddQelHostedPeers(std::vector<PeerInfo>& peers, const std::string& suffix,
                       const std::string& where, const HostLoopFactory& make);
// Adds a loop, named `name` and described by `where`, to those in which the
// fairness case runs its burst beside a timer.
void AddFairnessLoop(const std::string& name, const std::string& where, HostLoopFactory make);
// The application whose turns those loops run.
QELApplication* QelApplication();

// The typed queue's fan-out cases, and the fairness cases: a burst beside a
// timer in each loop added.
void RegisterQelFanOut();
void RegisterQelFairness();

// Per-library set-up and tear-down on the main thread, around the run.
void QelProcessInit();
void QelProcessEnd();
void QtProcessInit(int* argc, char** argv);
void QtProcessEnd();

// A context line per library for the JSON output: name and version.
void AddContext(const std::string& key, const std::string& value);

}  // namespace qelbench
