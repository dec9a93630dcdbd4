// The library's own rows: the typed queue (Post → Callback::Execute), the
// main-thread message queue (PutMsg → AnalyseNotification through the
// descriptor hook), with its messages from the host's pools or from
// malloc, a closure run on the main thread (QELRunOnMainThread) and, as a
// reference, the main-thread messenger that the typed queue wakes through;
// the first two again with the application's turns run by another
// library's loop; the first, the second and the messenger with the loop's
// idle spin on, for the latency case; the typed queue's fan-out; and the
// fairness case, a typed burst beside a timer in each loop.
#include <benchmark/benchmark.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "BenchHarness.h"
#include "QELApplication.h"
#include "QELCommand.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELRunOnMainThread.h"
#include "QELThrMessage.h"
#include "QELThrWinMessenger.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace qelbench {

namespace {

QELApplication* gApp = nullptr;

void Turn(int timeoutMs) {
  if (gApp->ProcessEvents(timeoutMs) < 0) {
    std::fputs("qel_bench: ProcessEvents failed\n", stderr);
    std::_Exit(4);
  }
}

// Turns the application's loop until the sink is complete or stopped.
void RunQelLoop(const Sink& sink) {
  while (sink.Running()) Turn(-1);
}

// Makes a turn that waits return: a job that does nothing. Any thread.
void WakeQelLoop() {
  gApp->Messenger()->Send(nullptr, [](void* /*data*/) {});
}

// The application's own loop as a HostLoop: its turns until Quit, and a
// timerfd watched as a descriptor for its timer.
class OwnLoop : public HostLoop {
 public:
  OwnLoop() = default;
  ~OwnLoop() override {
    if (_timer < 0) return;
    gApp->RemoveFileDescriptor(_timer, nullptr);
    close(_timer);
  }
  void Run() override {
    _quit = false;
    while (!_quit && !TakeStop()) Turn(-1);
  }
  void Quit() override { _quit = true; }
  void Stop() override {
    _stopped.store(true, std::memory_order_relaxed);
    WakeQelLoop();
  }
  void StartTimer(int periodMs, std::function<void()> tick) override {
    _timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    _periodMs = periodMs;
    _tick = std::move(tick);
    if (_timer < 0 ||
        gApp->AddFileDescriptor(_timer, nullptr, this, &OwnLoop::OnTimer, nullptr) != 0) {
      std::fputs("qel_bench: the timerfd cannot be watched\n", stderr);
      std::_Exit(4);
    }
    Arm();
  }

 private:
  // One shot, set again from each firing, as GLib's and libuv's repeating
  // timers are.
  void Arm() const {
    itimerspec when{};
    when.it_value.tv_sec = _periodMs / 1000;
    when.it_value.tv_nsec = static_cast<long>(_periodMs % 1000) * 1000000;
    timerfd_settime(_timer, 0, &when, nullptr);
  }
  static void OnTimer(QELCommand* /*command*/, int descriptor, void* data) {
    auto* self = static_cast<OwnLoop*>(data);
    std::uint64_t expirations = 0;
    if (read(descriptor, &expirations, sizeof expirations) != sizeof expirations) return;
    self->Arm();
    self->_tick();
  }

  // Stop's request, if any, taken: a load each turn, a write only when set.
  bool TakeStop() {
    return _stopped.load(std::memory_order_relaxed) &&
           _stopped.exchange(false, std::memory_order_relaxed);
  }

  bool _quit = false;
  // Stop's request, which the next look of Run takes. Relaxed: it carries
  // nothing else, and the wake-up job that follows it ends the wait.
  std::atomic<bool> _stopped{false};
  int _timer = -1;
  int _periodMs = 0;
  std::function<void()> _tick;
};

// ---------------------------------------------------------------------------
// The typed queue.

constexpr const char kBurstType[] = "QELBenchBurst";

class TypedMessage : public ZYNSysMainThreadMsgQ::Message {
 public:
  TypedMessage(const char* typeName, std::uint64_t idValue, std::int64_t stampValue)
      : Message(typeName), id(idValue), stamp(stampValue) {}
  std::uint64_t id;
  std::int64_t stamp;
};

// Delivers to the sink; the last delivery of a round quits the loop that
// runs the application's turns, when another one does.
class SinkCallback : public ZYNSysMainThreadMsgQ::Callback {
 public:
  explicit SinkCallback(Sink* sink, HostLoop* loop = nullptr) : _sink(sink), _loop(loop) {}
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
    const auto* typed = static_cast<TypedMessage*>(message.Get());
    if (_sink->Deliver(typed->id, typed->stamp) && _loop) _loop->Quit();
  }

 private:
  Sink* _sink;
  HostLoop* _loop;
};

// `loop` runs the application's turns.
class TypedPeer : public Peer {
 public:
  TypedPeer(Sink* sink, std::unique_ptr<HostLoop> loop)
      : Peer(sink),
        _loop(std::move(loop)),
        _queue(ZYNSysMainThreadMsgQ::Instance()),
        _callback(new SinkCallback(sink, _loop.get())) {
    if (!_queue || _queue->RegisterCB(_callback, kBurstType) != S_OK) {
      std::fputs("qel_bench: the typed queue cannot be used\n", stderr);
      std::_Exit(4);
    }
  }
  ~TypedPeer() override { _queue->UnregisterCB(_callback, kBurstType); }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message(new TypedMessage(kBurstType, id, stamp));
    if (_queue->Post(std::move(message)) != S_OK) {
      std::fputs("qel_bench: Post refused a message\n", stderr);
      std::_Exit(4);
    }
  }
  void Run() override { _loop->Run(); }
  void Stop() override { _loop->Stop(); }

 private:
  std::unique_ptr<HostLoop> _loop;
  ZYNSysMainThreadMsgQ* _queue;
  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> _callback;
};

// ---------------------------------------------------------------------------
// The main-thread message queue.

// A thread message comes from the host's pools, as QELThrMessage's own
// allocator takes it.
class StampedMessage : public QELThrMessage {
 public:
  StampedMessage(std::uint64_t idValue, std::int64_t stampValue) : id(idValue), stamp(stampValue) {}
  const char* GetClassName() const override { return "QELBenchStampedMessage"; }
  std::uint64_t id;
  std::int64_t stamp;
};

// The same message from malloc, as the peers' messages are.
class MallocStampedMessage : public StampedMessage {
 public:
  using StampedMessage::StampedMessage;
  static void* operator new(std::size_t size) {
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
  }
  static void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
};

// The destination command: each single-message notification reaches the
// sink, and the last of a round quits the other loop, as SinkCallback does.
class SinkCommand : public QELCommand {
 public:
  SinkCommand(Sink* sink, HostLoop* loop)
      : QELCommand(nullptr, nullptr), _sink(sink), _loop(loop) {}
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/,
                                              QELNotification* notification) override {
    if (notification && notification->IsAKindOf(QELMsgQSingleMsgNotif::ClassName())) {
      auto* single = static_cast<QELMsgQSingleMsgNotif*>(notification);
      const auto* stamped = static_cast<StampedMessage*>(single->_message.GetPointer());
      if (_sink->Deliver(stamped->id, stamped->stamp) && _loop) _loop->Quit();
    }
    return 0;
  }

 private:
  Sink* _sink;
  HostLoop* _loop;
};

// `loop` runs the application's turns; the messages are `Message`s.
template <typename Message>
class MainThreadQueuePeer : public Peer {
 public:
  MainThreadQueuePeer(Sink* sink, std::unique_ptr<HostLoop> loop)
      : Peer(sink),
        _loop(std::move(loop)),
        _queue(new QELMainThreadMessageQueue(nullptr)),
        _destination(new SinkCommand(sink, _loop.get())) {
    _queue->SetDestinationCommand(_destination);
    if (_queue->ReactFromMainLoop() != 0) {
      std::fputs("qel_bench: ReactFromMainLoop failed\n", stderr);
      std::_Exit(4);
    }
  }
  ~MainThreadQueuePeer() override {
    _queue->CeaseReactingFromMainLoop();
    delete _queue;
    QELCleaner::DeleteOnTransactionEnd(_destination);
    gApp->ProcessEvents(0);  // ends the transaction: the commands go
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    QELThrMessage* message = new Message(id, stamp);
    if (_queue->PutMsg(message) != 0) {
      std::fputs("qel_bench: PutMsg refused a message\n", stderr);
      std::_Exit(4);
    }
    message->Release();
  }
  void Run() override { _loop->Run(); }
  void Stop() override { _loop->Stop(); }

 private:
  std::unique_ptr<HostLoop> _loop;
  QELMainThreadMessageQueue* _queue;
  SinkCommand* _destination;
};

// ---------------------------------------------------------------------------
// The messenger alone: a job with the message as its data.

class MessengerPeer : public Peer {
 public:
  explicit MessengerPeer(Sink* sink) : Peer(sink), _messenger(gApp->Messenger()) { sSink = sink; }
  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    if (_messenger->Send(new Msg{stamp, id}, &MessengerPeer::Job) != 0) {
      std::fputs("qel_bench: Send refused a job\n", stderr);
      std::_Exit(4);
    }
  }
  void Run() override { RunQelLoop(*_sink); }
  void Stop() override { WakeQelLoop(); }

 private:
  static void Job(void* data) {
    auto* m = static_cast<Msg*>(data);
    sSink->Deliver(m->id, m->stamp);
    delete m;
  }
  static inline Sink* sSink = nullptr;  // the jobs carry only the message
  QELThrWinMessenger* _messenger;
};

// ---------------------------------------------------------------------------
// A closure run on the main thread: a lambda that owns the heap message, as
// asio_post's handler does, held in the closure's block from the pools.

class ClosurePeer : public Peer {
 public:
  explicit ClosurePeer(Sink* sink) : Peer(sink) {}
  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    if (QELRunOnMainThread([sink = _sink, m = std::make_unique<Msg>(Msg{stamp, id})] {
          sink->Deliver(m->id, m->stamp);
        }) != 0) {
      std::fputs("qel_bench: QELRunOnMainThread refused a closure\n", stderr);
      std::_Exit(4);
    }
  }
  void Run() override { RunQelLoop(*_sink); }
  void Stop() override { WakeQelLoop(); }
};

// ---------------------------------------------------------------------------
// Another row of the library with the loop's idle spin on while it lives.

class IdleSpinPeer : public Peer {
 public:
  IdleSpinPeer(Sink* sink, std::unique_ptr<Peer> inner, int spinUs)
      : Peer(sink), _inner(std::move(inner)), _before(gApp->IdleSpin()) {
    gApp->SetIdleSpin(spinUs);
  }
  ~IdleSpinPeer() override {
    _inner.reset();  // what it still delivers, it delivers spinning
    gApp->SetIdleSpin(_before);
  }
  void Prepare(int producers) override { _inner->Prepare(producers); }
  void Post(int producer, std::uint64_t id, std::int64_t stamp) override {
    _inner->Post(producer, id, stamp);
  }
  void Run() override { _inner->Run(); }
  void Stop() override { _inner->Stop(); }

 private:
  std::unique_ptr<Peer> _inner;
  int _before;  // the spin before this row
};

// ---------------------------------------------------------------------------
// Fan-out of the typed queue: K callbacks per message, T type names posted
// in turn, and optionally a thread that registers and unregisters a
// callback under the first name at 1 kHz.

class ChurnCallback : public ZYNSysMainThreadMsgQ::Callback {
 public:
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> /*message*/) override { ++calls; }
  long calls = 0;  // main thread
};

void FanOut(benchmark::State& state) {
  const int callbacks = static_cast<int>(state.range(0));
  const int names = static_cast<int>(state.range(1));
  const bool churn = state.range(2) != 0;
  const long messages = TheSizes().fanOut;
  ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::Instance();

  std::vector<std::string> typeNames;
  for (int i = 0; i < names; ++i) typeNames.push_back("QELBenchFan" + std::to_string(i));
  Sink sink;
  std::vector<ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>> registered;
  for (int k = 0; k < callbacks; ++k) {
    registered.emplace_back(new SinkCallback(&sink));
    for (const auto& name : typeNames) queue->RegisterCB(registered.back(), name.c_str());
  }

  std::uint64_t first = 0;  // the round's first id, as in the burst
  ProducerPool producers(1, [&](int /*index*/) {
    const std::uint64_t base = first;
    for (long i = 0; i < messages; ++i) {
      const char* type = typeNames[static_cast<std::size_t>(i % names)].c_str();
      if (queue->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(
              new TypedMessage(type, base + static_cast<std::uint64_t>(i), 0))) != S_OK) {
        std::fputs("qel_bench: Post refused a message\n", stderr);
        std::_Exit(4);
      }
    }
  });

  auto* churnCallback = new ChurnCallback;
  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> churnHeld(churnCallback);
  std::atomic<bool> stopChurn{false};
  std::atomic<long> churnPairs{0};
  std::thread churner;
  if (churn) {
    churner = std::thread([&] {
      Placement::Instance().PinProducer(
          1);  // off the main thread's CPU, off the producer's if it can
      auto next = std::chrono::steady_clock::now();
      while (!stopChurn.load()) {
        queue->RegisterCB(churnHeld, typeNames[0].c_str());
        std::this_thread::sleep_until(next + std::chrono::microseconds(500));
        queue->UnregisterCB(churnHeld, typeNames[0].c_str());
        churnPairs.fetch_add(1);
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
      }
    });
  }

  long rounds = 0;
  for (auto _ : state) {
    sink.Reset(first, messages, callbacks, false);
    Watchdog::Instance().Arm("FanOut/qel_typed", &sink, WakeQelLoop);
    producers.Start();
    RunQelLoop(sink);
    Watchdog::Instance().Disarm();
    sink.EndRound();
    first += static_cast<std::uint64_t>(messages);
    if (!sink.Complete()) break;
    ++rounds;
  }
  producers.Wait();
  stopChurn.store(true);
  if (churner.joinable()) churner.join();
  // Messages still waiting for the churn callback alone are delivered now.
  for (int turn = 0; turn < 10; ++turn) gApp->ProcessEvents(0);

  for (auto& cb : registered)
    for (const auto& name : typeNames) queue->UnregisterCB(cb, name.c_str());
  state.SetItemsProcessed(rounds * messages);
  state.counters["deliveries_per_s"] = benchmark::Counter(
      static_cast<double>(rounds * messages * callbacks), benchmark::Counter::kIsRate);
  state.counters["churn_pairs"] = static_cast<double>(churnPairs.load());
  state.counters["churn_calls"] = static_cast<double>(churnCallback->calls);
  const std::string problem = sink.Problem();
  if (!problem.empty()) FailRow(state, problem);
}

// ---------------------------------------------------------------------------
// Fairness: a burst of typed messages from four producers while the loop
// that runs the application's turns also runs a 10 ms timer of its own.
// The timer fires twice before the burst starts, and the loop quits at the
// first firing after the last delivery, so that a firing that the burst
// held back is counted. Each firing's lateness is its gap from the one
// before less the period, since every timer here is set again from its
// firing.

constexpr const char kFairnessType[] = "QELBenchFairness";
constexpr int kFairnessProducers = 4;
constexpr int kTimerPeriodMs = 10;
constexpr std::size_t kFiringsBeforeBurst = 2;

struct FairnessLoopInfo {
  std::string name;
  std::string where;
  HostLoopFactory make;
};

std::vector<FairnessLoopInfo>& FairnessLoops() {
  static auto* loops = new std::vector<FairnessLoopInfo>;
  return *loops;
}

// Delivers to the sink and notes when the last delivery ran.
class FairnessCallback : public ZYNSysMainThreadMsgQ::Callback {
 public:
  explicit FairnessCallback(Sink* sink) : _sink(sink) {}
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
    const auto* typed = static_cast<TypedMessage*>(message.Get());
    if (_sink->Deliver(typed->id, typed->stamp)) doneNs = NowNs();
  }
  std::int64_t doneNs = 0;  // main thread

 private:
  Sink* _sink;
};

// The q-quantile (0..1) of `values`, which it reorders.
double QuantileOf(std::vector<std::int64_t>& values, double q) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return static_cast<double>(values[at]);
}

void Fairness(benchmark::State& state, const FairnessLoopInfo* info) {
  const int budgetUs = static_cast<int>(state.range(0));
  const long messages = TheSizes().fairness;
  const std::string label = "Fairness/" + info->name;
  ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::Instance();
  const int budgetBefore = gApp->TurnBudget();
  gApp->SetTurnBudget(budgetUs);
  Sink sink;
  ZYNSysSharedPtr<FairnessCallback> callback(new FairnessCallback(&sink));
  queue->RegisterCB(callback, kFairnessType);
  std::uint64_t first = 0;  // as in the burst
  ProducerPool pool(kFairnessProducers, [&](int index) {
    const std::uint64_t base = first;
    for (long i = index; i < messages; i += kFairnessProducers) {
      if (queue->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(
              new TypedMessage(kFairnessType, base + static_cast<std::uint64_t>(i), 0))) != S_OK) {
        std::fputs("qel_bench: Post refused a message\n", stderr);
        std::_Exit(4);
      }
    }
  });

  std::vector<double> worst, p99, p50, rates;
  double firings = 0;
  for (auto _ : state) {
    sink.Reset(first, messages, 1, false);
    callback->doneNs = 0;
    std::unique_ptr<HostLoop> loop = info->make();
    std::vector<std::int64_t> ticks;
    std::int64_t began = 0;
    loop->StartTimer(kTimerPeriodMs, [&] {
      ticks.push_back(NowNs());
      if (ticks.size() == kFiringsBeforeBurst) {
        began = NowNs();
        pool.Start();
      } else if (began != 0 && sink.Complete()) {
        loop->Quit();
      }
    });
    HostLoop* running = loop.get();
    Watchdog::Instance().Arm(label, &sink, [running] { running->Stop(); });
    loop->Run();
    Watchdog::Instance().Disarm();
    sink.EndRound();
    pool.Wait();
    loop.reset();
    first += static_cast<std::uint64_t>(messages);
    if (!sink.Complete()) break;
    // The firings from the first after the burst began.
    std::vector<std::int64_t> late;
    for (std::size_t k = kFiringsBeforeBurst; k < ticks.size(); ++k)
      late.push_back(std::max<std::int64_t>(
          0, ticks[k] - ticks[k - 1] - std::int64_t{kTimerPeriodMs} * 1000000));
    firings = static_cast<double>(late.size());
    worst.push_back(static_cast<double>(*std::max_element(late.begin(), late.end())) / 1e6);
    p99.push_back(QuantileOf(late, 0.99) / 1e6);
    p50.push_back(QuantileOf(late, 0.50) / 1e6);
    rates.push_back(static_cast<double>(messages) * 1e9 /
                    static_cast<double>(std::max<std::int64_t>(callback->doneNs - began, 1)));
  }
  queue->UnregisterCB(callback, kFairnessType);
  gApp->SetTurnBudget(budgetBefore);
  auto last = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v.back(); };
  state.counters["budget_us"] = budgetUs;
  state.counters["msgs_per_s"] = last(rates);
  state.counters["timer_late_worst_ms"] = last(worst);
  state.counters["timer_late_p99_ms"] = last(p99);
  state.counters["timer_late_p50_ms"] = last(p50);
  state.counters["timer_firings"] = firings;
  const std::string problem = sink.Problem();
  if (!problem.empty()) FailRow(state, problem);
}

}  // namespace

void RegisterQelFanOut() {
  Shape(benchmark::RegisterBenchmark("FanOut/qel_typed", FanOut), TheSizes().repetitions)
      ->ArgsProduct({{1, 8}, {1, 100}, {0, 1}})
      ->ArgNames({"callbacks", "names", "churn"})
      ->Unit(benchmark::kMillisecond);
}

void RegisterQelFairness() {
  // The application's budget as it was made (QEL_TURN_BUDGET_US, or the
  // default), and none, as the loop ran before it had one.
  std::vector<std::int64_t> budgets{gApp->TurnBudget()};
  if (budgets[0] != 0) budgets.push_back(0);
  for (const FairnessLoopInfo& info : FairnessLoops()) {
    auto* b =
        Shape(benchmark::RegisterBenchmark(("Fairness/" + info.name).c_str(), Fairness, &info),
              TheSizes().repetitions)
            ->Iterations(1)
            ->ArgName("budget_us")
            ->Unit(benchmark::kMillisecond);
    for (const std::int64_t budget : budgets) b->Arg(budget);
  }
}

void AddFairnessLoop(const std::string& name, const std::string& where, HostLoopFactory make) {
  FairnessLoops().push_back({name, where, std::move(make)});
  AddContext("loop." + name, where);
}

void QelProcessInit() {
  gApp = new QELApplication("qel_bench");  // this thread becomes the main thread
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  if (!ZYNSysMainThreadMsgQ::Instance()) {
    std::fputs("qel_bench: the typed queue cannot be made\n", stderr);
    std::_Exit(4);
  }
  AddContext("qel", "QELSysMainThreadMQ (this tree)");
}

void QelProcessEnd() {
  gApp->ProcessEvents(0);
  // The typed queue's singleton lives on; the application goes.
  delete gApp;
  gApp = nullptr;
}

QELApplication* QelApplication() {
  return gApp;
}

void AddQelHostedPeers(std::vector<PeerInfo>& peers, const std::string& suffix,
                       const std::string& where, const HostLoopFactory& make) {
  peers.push_back({"qel_typed_" + suffix, PeerKind::kOurs,
                   "ZYNSysMainThreadMsgQ::Post -> Callback::Execute, turns run by " + where,
                   [make](Sink* s) { return std::make_unique<TypedPeer>(s, make()); }});
  peers.push_back({"qel_mtmq_" + suffix, PeerKind::kOurs,
                   "QELMainThreadMessageQueue::PutMsg -> AnalyseNotification, turns run by " +
                       where + ", messages from the host's pools",
                   [make](Sink* s) {
                     return std::make_unique<MainThreadQueuePeer<StampedMessage>>(s, make());
                   }});
}

void AddQelPeers(std::vector<PeerInfo>& peers, std::vector<PeerInfo>& latencyOnly) {
  peers.push_back(
      {"qel_typed", PeerKind::kOurs,
       "ZYNSysMainThreadMsgQ::Post -> Callback::Execute (messages from malloc)",
       [](Sink* s) { return std::make_unique<TypedPeer>(s, std::make_unique<OwnLoop>()); }});
  peers.push_back({"qel_mtmq", PeerKind::kOurs,
                   "QELMainThreadMessageQueue::PutMsg -> AnalyseNotification "
                   "(QELMsgQSingleMsgNotif, descriptor hook), messages from the host's pools",
                   [](Sink* s) {
                     return std::make_unique<MainThreadQueuePeer<StampedMessage>>(
                         s, std::make_unique<OwnLoop>());
                   }});
  peers.push_back({"qel_mtmq_malloc", PeerKind::kOurs,
                   "as qel_mtmq, messages from malloc (a class-level new and delete), as the "
                   "peers' are",
                   [](Sink* s) {
                     return std::make_unique<MainThreadQueuePeer<MallocStampedMessage>>(
                         s, std::make_unique<OwnLoop>());
                   }});
  peers.push_back({"qel_closure", PeerKind::kOurs,
                   "QELRunOnMainThread(lambda owning the message) -> the lambda on the main thread",
                   [](Sink* s) { return std::make_unique<ClosurePeer>(s); }});
  peers.push_back({"qel_messenger", PeerKind::kOurs,
                   "QELThrWinMessenger::Send -> job (reference: the typed "
                   "queue's wake-up path alone)",
                   [](Sink* s) { return std::make_unique<MessengerPeer>(s); }});
  // The latency rows again with the loop polling for new work before it
  // sleeps (QELApplication::SetIdleSpin).
  const int spinUs = static_cast<int>(EnvLong("QEL_BENCH_IDLE_SPIN_US", 50));
  const std::string spin = std::to_string(spinUs);
  for (const char* name : {"qel_typed", "qel_mtmq", "qel_messenger"}) {
    const PeerInfo& plain = *std::find_if(peers.begin(), peers.end(),
                                          [name](const PeerInfo& p) { return p.name == name; });
    latencyOnly.push_back({plain.name + "_spin" + spin + "us", PeerKind::kOurs,
                           plain.description + ", idle spin " + spin + " µs",
                           [make = plain.make, spinUs](Sink* s) {
                             return std::make_unique<IdleSpinPeer>(s, make(s), spinUs);
                           }});
  }
  AddFairnessLoop("qel",
                  "the application's own loop (ProcessEvents), its timer a timerfd watched "
                  "as a descriptor",
                  [] { return std::make_unique<OwnLoop>(); });
}

}  // namespace qelbench
