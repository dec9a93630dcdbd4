// The event-loop benchmarks: every peer carries heap messages from producer
// threads to a handler on the main thread, the thread that runs the cases
// and turns each peer's event loop.
//
//   Burst/<peer>/producers:P      P threads post as fast as they can
//   Latency/<peer>                one thread posts at a steady rate
//   Overload/<peer>               one burst queued before the loop runs (run
//                                 each in a process of its own for clean RSS)
//   FanOut/qel_typed/...          the typed queue's callbacks and names
//   Fairness/<loop>/budget_us:B   a typed burst beside a 10 ms timer
//
// A row fails when its sink saw a wrong delivery, or when the watchdog
// stopped a round that delivered nothing for a while; the next row runs.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BenchHarness.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QEL_BENCH_PAUSE() _mm_pause()
#else
#define QEL_BENCH_PAUSE() ((void)0)
#endif

namespace qelbench {

void AddContext(const std::string& key, const std::string& value) {
  benchmark::AddCustomContext(key, value);
}

namespace {

// Ends a case: a peer that delivers what is still queued when it goes
// delivers it now, while the sink still checks; then the row fails if any
// delivery was wrong.
void Finish(benchmark::State& state, std::unique_ptr<Peer> peer, const Sink& sink) {
  peer.reset();
  const std::string problem = sink.Problem();
  if (!problem.empty()) FailRow(state, problem);
}

// When the process began, on the clock of NowNs.
const std::int64_t gProcessStart = NowNs();

// How often the calling thread has gone to sleep so far: its voluntary
// context switches. Main thread, for the burst's count of how often the
// loop waited.
long MainThreadSleeps() {
  rusage usage{};
  return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

// The CPU time the calling thread has used so far, user and system, in
// nanoseconds. Main thread, for the latency rows' cost of the loop.
std::int64_t MainThreadCpuNs() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  auto ns = [](const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 +
           static_cast<std::int64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Runs one round of `peer`, whose sink was reset, under the watchdog: the
// producers' round starts before the loop turns. False when the round did
// not complete: the row has failed and runs no further round.
bool RunRound(const std::string& label, Sink& sink, Peer& peer, ProducerPool& pool) {
  Watchdog& watchdog = Watchdog::Instance();
  watchdog.Arm(label, &sink, [&peer] { peer.Stop(); });
  pool.Start();
  peer.Run();
  watchdog.Disarm();  // then the sink sees the watchdog's stop, if any
  sink.EndRound();
  if (sink.Complete() && !sink.Stopped()) return true;
  // Producers that still post are waited for within the run's limit.
  watchdog.Arm(label, nullptr, nullptr);
  pool.Wait();
  watchdog.Disarm();
  return false;
}

// The burst: each round, the producers post ids first .. first + messages - 1
// (producer i every producers-th from i). After the timed rounds, one more
// round counts the allocations per message.
void Burst(benchmark::State& state, const PeerInfo* info) {
  const int producers = static_cast<int>(state.range(0));
  const long messages = TheSizes().burst;
  const std::string label = "Burst/" + info->name;
  Sink sink;
  std::unique_ptr<Peer> peer = info->make(&sink);
  peer->Prepare(producers);
  std::uint64_t first = 0;  // main thread; read by the producers of the round it starts
  ProducerPool pool(producers, [&](int index) {
    const std::uint64_t base = first;
    for (long i = index; i < messages; i += producers)
      peer->Post(index, base + static_cast<std::uint64_t>(i), 0);
  });
  auto round = [&] {
    sink.Reset(first, messages, 1, false);
    const bool complete = RunRound(label, sink, *peer, pool);
    first += static_cast<std::uint64_t>(messages);
    return complete;
  };
  const double lineRoundTrip = LineRoundTripNs();
  long rounds = 0;
  const std::int64_t began = NowNs();
  const long sleepsBefore = MainThreadSleeps();
  for (auto _ : state) {
    if (!round()) break;
    ++rounds;
  }
  const long sleeps = MainThreadSleeps() - sleepsBefore;
  if (sink.Problem().empty()) {
    StartCountingAllocations();
    round();
    pool.Wait();  // every producer's allocations are in
    const Allocations allocations = StopCountingAllocations();
    state.counters["mallocs_per_msg"] =
        static_cast<double>(allocations.mallocs) / static_cast<double>(messages);
    state.counters["pool_takes_per_msg"] =
        static_cast<double>(allocations.poolTakes) / static_cast<double>(messages);
  }
  state.SetItemsProcessed(rounds * messages);
  state.counters["producers"] = producers;
  state.counters["main_sleeps_per_kmsg"] =
      1000.0 * static_cast<double>(sleeps) / static_cast<double>(rounds * messages);
  state.counters["began_s"] = static_cast<double>(began - gProcessStart) / 1e9;
  state.counters["line_rtt_ns"] = lineRoundTrip;
  Finish(state, std::move(peer), sink);
}

void Latency(benchmark::State& state, const PeerInfo* info) {
  const long messages = TheSizes().latency;
  const std::int64_t period = 1000000000LL / TheSizes().latencyRate;
  const std::string label = "Latency/" + info->name;
  Sink sink;
  std::unique_ptr<Peer> peer = info->make(&sink);
  peer->Prepare(1);
  std::uint64_t first = 0;    // as in the burst
  std::int64_t lateness = 0;  // how far behind its schedule the producer fell, at most
  ProducerPool pool(1, [&](int /*index*/) {
    const std::uint64_t base = first;
    const std::int64_t start = NowNs() + 1000000;  // 1 ms for the loop to settle
    std::int64_t worst = 0;
    for (long i = 0; i < messages; ++i) {
      const std::int64_t due = start + i * period;
      std::int64_t now = NowNs();
      while (now < due) {
        QEL_BENCH_PAUSE();
        now = NowNs();
      }
      worst = std::max(worst, now - due);
      peer->Post(0, base + static_cast<std::uint64_t>(i), now);
    }
    lateness = worst;
  });
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0, mainCpu = 0;
  // A wake-up's cost follows the placement as throughput does: the report
  // compares latencies within one placement.
  const double lineRoundTrip = LineRoundTripNs();
  for (auto _ : state) {
    sink.Reset(first, messages, 1, true);
    const std::int64_t cpuBefore = MainThreadCpuNs();
    const std::int64_t before = NowNs();
    const bool complete = RunRound(label, sink, *peer, pool);
    mainCpu = static_cast<double>(MainThreadCpuNs() - cpuBefore) /
              static_cast<double>(std::max<std::int64_t>(NowNs() - before, 1));
    first += static_cast<std::uint64_t>(messages);
    if (!complete) break;
    p50 = sink.Quantile(0.50);
    p90 = sink.Quantile(0.90);
    p99 = sink.Quantile(0.99);
    p999 = sink.Quantile(0.999);
    max = sink.Max();
  }
  pool.Wait();
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["p50_us"] = p50 / 1000;
  state.counters["p90_us"] = p90 / 1000;
  state.counters["p99_us"] = p99 / 1000;
  state.counters["p999_us"] = p999 / 1000;
  state.counters["max_us"] = max / 1000;
  state.counters["producer_late_us"] = static_cast<double>(lateness) / 1000;
  state.counters["main_cpu_pct"] = 100 * mainCpu;
  state.counters["rate_per_s"] = static_cast<double>(TheSizes().latencyRate);
  state.counters["line_rtt_ns"] = lineRoundTrip;
  Finish(state, std::move(peer), sink);
}

void Overload(benchmark::State& state, const PeerInfo* info) {
  const long messages = TheSizes().overload;
  const std::string label = "Overload/" + info->name;
  constexpr double kMiB = 1024.0 * 1024.0;
  Sink sink;
  std::unique_ptr<Peer> peer = info->make(&sink);
  peer->Prepare(1);
  ProducerPool pool(1, [&](int /*index*/) {
    for (long i = 0; i < messages; ++i) peer->Post(0, static_cast<std::uint64_t>(i), 0);
  });
  double before = 0, queued = 0, after = 0, trimmed = 0, drainNs = 0;
  for (auto _ : state) {
    sink.Reset(0, messages, 1, false);
    before = ResidentBytes();
    // Nothing is delivered while the burst is queued: only the run's limit
    // applies until the loop turns.
    Watchdog::Instance().Arm(label, nullptr, nullptr);
    pool.Start();
    pool.Wait();  // the whole burst waits: the loop has not turned yet
    queued = ResidentBytes();
    Watchdog::Instance().Arm(label, &sink, [&peer] { peer->Stop(); });
    const std::int64_t t0 = NowNs();
    peer->Run();
    drainNs = static_cast<double>(NowNs() - t0);
    Watchdog::Instance().Disarm();
    sink.EndRound();
    after = ResidentBytes();
    malloc_trim(0);  // what the allocator keeps cached, given back
    trimmed = ResidentBytes();
  }
  state.SetItemsProcessed(state.iterations() * messages);
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["rss_before_MiB"] = before / kMiB;
  state.counters["rss_queued_MiB"] = queued / kMiB;
  state.counters["rss_after_MiB"] = after / kMiB;
  state.counters["rss_trimmed_MiB"] = trimmed / kMiB;
  state.counters["queued_B_per_msg"] = (queued - before) / static_cast<double>(messages);
  state.counters["retained_MiB"] = (after - before) / kMiB;
  state.counters["drain_ms"] = drainNs / 1e6;
  Finish(state, std::move(peer), sink);
}

std::vector<PeerInfo>& Peers() {
  static auto* peers = new std::vector<PeerInfo>;
  return *peers;
}

// The rows that only the latency case runs.
std::vector<PeerInfo>& LatencyOnlyPeers() {
  static auto* peers = new std::vector<PeerInfo>;
  return *peers;
}

void RegisterAll() {
  const Sizes& sizes = TheSizes();
  for (const PeerInfo& info : Peers()) {
    Shape(benchmark::RegisterBenchmark(("Burst/" + info.name).c_str(), Burst, &info),
          sizes.repetitions)
        ->ArgName("producers")
        ->Arg(1)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto* list : {&Peers(), &LatencyOnlyPeers()}) {
    for (const PeerInfo& info : *list) {
      Shape(benchmark::RegisterBenchmark(("Latency/" + info.name).c_str(), Latency, &info),
            sizes.latencyRepetitions)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  RegisterQelFanOut();
  RegisterQelFairness();
  for (const PeerInfo& info : Peers()) {
    Shape(benchmark::RegisterBenchmark(("Overload/" + info.name).c_str(), Overload, &info), 1)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto* list : {&Peers(), &LatencyOnlyPeers()}) {
    for (const PeerInfo& info : *list) {
      AddContext("peer." + info.name, info.description);
      AddContext("kind." + info.name, KindName(info.kind));
    }
  }
  AddContext("placement", Placement::Instance().Describe());
  AddContext(
      "sizes",
      "burst=" + std::to_string(sizes.burst) + " latency=" + std::to_string(sizes.latency) + "@" +
          std::to_string(sizes.latencyRate) + "/s fanout=" + std::to_string(sizes.fanOut) +
          " overload=" + std::to_string(sizes.overload) +
          " fairness=" + std::to_string(sizes.fairness) + (Small() ? " (QEL_BENCH_SMALL)" : ""));
}

}  // namespace

}  // namespace qelbench

int main(int argc, char** argv) {
  using namespace qelbench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // Where the threads run is read while this thread may still run anywhere;
  // the watchdog's thread is made before the pin, so that it is not bound
  // to the main thread's CPU.
  Placement::Instance();
  Watchdog::Instance();
  tMainThread = true;  // this thread runs the cases and every peer's loop
  QelProcessInit();
  AddQelPeers(Peers(), LatencyOnlyPeers());
#if defined(QEL_BENCH_HAVE_ASIO)
  AddAsioPeers(Peers());
#endif
#if defined(QEL_BENCH_HAVE_UV)
  AddUvPeers(Peers());
#endif
#if defined(QEL_BENCH_HAVE_GLIB)
  AddGlibPeers(Peers());
#endif
#if defined(QEL_BENCH_HAVE_QT)
  int qtArgc = 1;
  char qtName[] = "qel_bench";
  char* qtArgv[] = {qtName, nullptr};
  QtProcessInit(&qtArgc, qtArgv);
  AddQtPeers(Peers());
#endif
#if defined(QEL_BENCH_HAVE_EVENT)
  AddEventPeers(Peers());
#endif
#if defined(QEL_BENCH_HAVE_MOODYCAMEL)
  AddMoodycamelPeers(Peers());
#endif
  if (EnvLong("QEL_BENCH_SELF_TEST", 0) != 0) AddSelfTestPeers(Peers());
  RegisterAll();
  AddContext("compiler", __VERSION__);

  Placement::Instance().PinMain();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

#if defined(QEL_BENCH_HAVE_QT)
  QtProcessEnd();
#endif
  QelProcessEnd();
  return FailedRows() == 0 ? 0 : 1;
}
