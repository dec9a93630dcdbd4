// What every event-loop benchmark shares: the sink that counts what reaches
// the main thread, the peers' common interface, the producer threads, the
// sizes (shrunk by QEL_BENCH_SMALL=1), the resident set and a watchdog.
#pragma once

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
  int repetitions;   // of the burst and fan-out cases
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
    s.repetitions = static_cast<int>(EnvLong("QEL_BENCH_REPETITIONS", small ? 1 : 5));
    s.latencyRepetitions =
        static_cast<int>(EnvLong("QEL_BENCH_LATENCY_REPETITIONS", small ? 1 : 5));
    return s;
  }();
  return sizes;
}

// Counts what reaches the handlers on the main thread. Main thread only,
// except `Reset`, which runs before the producers start.
class Sink {
 public:
  // Expects `target` deliveries; keeps each one's latency when asked.
  void Reset(std::int64_t target, bool keepLatencies) {
    _target = target;
    _count = 0;
    _keep = keepLatencies;
    _latencies.clear();
    if (_keep) _latencies.reserve(static_cast<std::size_t>(target));
  }
  // One delivery, stamped `stamp` (NowNs at the post) when latencies are
  // kept. True when it was the last one expected: the loop may stop.
  bool Deliver(std::int64_t stamp) {
    if (_keep) _latencies.push_back(NowNs() - stamp);
    return ++_count == _target;
  }
  bool Complete() const { return _count >= _target; }
  std::int64_t Count() const { return _count; }
  std::int64_t Target() const { return _target; }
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
  std::int64_t _target = 0;
  std::int64_t _count = 0;
  bool _keep = false;
  std::vector<std::int64_t> _latencies;
};

// A plain heap message for the peers that carry an opaque pointer.
struct Msg {
  std::int64_t stamp;
  std::uint64_t payload;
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
  // Producer thread `producer`: queues one message stamped `stamp`.
  virtual void Post(int producer, std::int64_t stamp) = 0;
  // Main thread: turns the event loop until the sink is complete.
  virtual void Run() = 0;

 protected:
  Sink* _sink;
};

using PeerFactory = std::function<std::unique_ptr<Peer>(Sink*)>;

struct PeerInfo {
  std::string name;         // the row's name
  std::string description;  // what the row does, for RESULTS.md
  PeerFactory make;
};

// Producer threads that wait for a round, run `work(index)` and wait again.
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

// Ends the process when one run of the event loop takes longer than the
// limit: a lost message would otherwise hang the suite.
class Watchdog {
 public:
  static Watchdog& Instance() {
    static auto* dog = new Watchdog;  // lives until the process ends
    return *dog;
  }
  void Arm(const std::string& what) {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _what = what;
    }
    _deadline.store(NowNs() + _limitNs);
  }
  void Disarm() { _deadline.store(0); }

 private:
  Watchdog() : _limitNs(EnvLong("QEL_BENCH_WATCHDOG_S", 300) * 1000000000LL) {
    std::thread([this] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::int64_t deadline = _deadline.load();
        if (deadline != 0 && NowNs() > deadline) {
          std::lock_guard<std::mutex> lock(_mutex);
          std::fprintf(stderr, "qel_bench: %s did not complete in time\n", _what.c_str());
          std::fflush(stderr);
          std::_Exit(3);
        }
      }
    }).detach();
  }
  std::int64_t _limitNs;
  std::atomic<std::int64_t> _deadline{0};
  std::mutex _mutex;
  std::string _what;
};

// The settings every case shares: real time, `repetitions` runs of which
// the aggregates are shown, and one iteration each under QEL_BENCH_SMALL.
inline benchmark::internal::Benchmark* Shape(benchmark::internal::Benchmark* b, int repetitions) {
  b->UseRealTime()->Repetitions(repetitions)->DisplayAggregatesOnly(repetitions > 1);
  if (Small()) b->Iterations(1);
  return b;
}

// The peers of each library, registered by the files that build them.
void AddQelPeers(std::vector<PeerInfo>& peers);
void AddAsioPeers(std::vector<PeerInfo>& peers);
void AddUvPeers(std::vector<PeerInfo>& peers);
void AddGlibPeers(std::vector<PeerInfo>& peers);
void AddQtPeers(std::vector<PeerInfo>& peers);
void AddEventPeers(std::vector<PeerInfo>& peers);
void AddMoodycamelPeers(std::vector<PeerInfo>& peers);

// The typed queue's fan-out cases.
void RegisterQelFanOut();

// Per-library set-up and tear-down on the main thread, around the run.
void QelProcessInit();
void QelProcessEnd();
void QtProcessInit(int* argc, char** argv);
void QtProcessEnd();

// A context line per library for the JSON output: name and version.
void AddContext(const std::string& key, const std::string& value);

}  // namespace qelbench
