// The library's own rows: the typed queue (Post → Callback::Execute), the
// main-thread message queue (PutMsg → AnalyseNotification through the
// descriptor hook), a closure run on the main thread (QELRunOnMainThread)
// and, as a reference, the main-thread messenger that the typed queue wakes
// through; and the first two again with the application's turns run by
// another library's loop.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// Turns the application's loop until the sink is complete.
void RunQelLoop(const Sink& sink) {
  while (!sink.Complete()) {
    if (gApp->ProcessEvents(-1) < 0) {
      std::fputs("qel_bench: ProcessEvents failed\n", stderr);
      std::_Exit(4);
    }
  }
}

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

// The application's own loop runs the turns, or `loop` when given.
class TypedPeer : public Peer {
 public:
  explicit TypedPeer(Sink* sink, std::unique_ptr<HostLoop> loop = nullptr)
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
  void Run() override {
    if (_loop)
      _loop->Run();
    else
      RunQelLoop(*_sink);
  }

 private:
  std::unique_ptr<HostLoop> _loop;
  ZYNSysMainThreadMsgQ* _queue;
  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> _callback;
};

// ---------------------------------------------------------------------------
// The main-thread message queue.

class StampedMessage : public QELThrMessage {
 public:
  StampedMessage(std::uint64_t idValue, std::int64_t stampValue) : id(idValue), stamp(stampValue) {}
  const char* GetClassName() const override { return "QELBenchStampedMessage"; }
  std::uint64_t id;
  std::int64_t stamp;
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

// The application's own loop runs the turns, or `loop` when given.
class MainThreadQueuePeer : public Peer {
 public:
  explicit MainThreadQueuePeer(Sink* sink, std::unique_ptr<HostLoop> loop = nullptr)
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
    QELThrMessage* message = new StampedMessage(id, stamp);
    if (_queue->PutMsg(message) != 0) {
      std::fputs("qel_bench: PutMsg refused a message\n", stderr);
      std::_Exit(4);
    }
    message->Release();
  }
  void Run() override {
    if (_loop)
      _loop->Run();
    else
      RunQelLoop(*_sink);
  }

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
    Watchdog::Instance().Arm("FanOut/qel_typed");
    producers.Start();
    RunQelLoop(sink);
    Watchdog::Instance().Disarm();
    sink.EndRound();
    first += static_cast<std::uint64_t>(messages);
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

}  // namespace

void RegisterQelFanOut() {
  Shape(benchmark::RegisterBenchmark("FanOut/qel_typed", FanOut), TheSizes().repetitions)
      ->ArgsProduct({{1, 8}, {1, 100}, {0, 1}})
      ->ArgNames({"callbacks", "names", "churn"})
      ->Unit(benchmark::kMillisecond);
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
                       const std::string& where, std::function<std::unique_ptr<HostLoop>()> make) {
  peers.push_back({"qel_typed_" + suffix, PeerKind::kOurs,
                   "ZYNSysMainThreadMsgQ::Post -> Callback::Execute, turns run by " + where,
                   [make](Sink* s) { return std::make_unique<TypedPeer>(s, make()); }});
  peers.push_back(
      {"qel_mtmq_" + suffix, PeerKind::kOurs,
       "QELMainThreadMessageQueue::PutMsg -> AnalyseNotification, turns run by " + where,
       [make](Sink* s) { return std::make_unique<MainThreadQueuePeer>(s, make()); }});
}

void AddQelPeers(std::vector<PeerInfo>& peers) {
  peers.push_back({"qel_typed", PeerKind::kOurs, "ZYNSysMainThreadMsgQ::Post -> Callback::Execute",
                   [](Sink* s) { return std::make_unique<TypedPeer>(s); }});
  peers.push_back({"qel_mtmq", PeerKind::kOurs,
                   "QELMainThreadMessageQueue::PutMsg -> AnalyseNotification "
                   "(QELMsgQSingleMsgNotif, descriptor hook)",
                   [](Sink* s) { return std::make_unique<MainThreadQueuePeer>(s); }});
  peers.push_back({"qel_closure", PeerKind::kOurs,
                   "QELRunOnMainThread(lambda owning the message) -> the lambda on the main thread",
                   [](Sink* s) { return std::make_unique<ClosurePeer>(s); }});
  peers.push_back({"qel_messenger", PeerKind::kOurs,
                   "QELThrWinMessenger::Send -> job (reference: the typed "
                   "queue's wake-up path alone)",
                   [](Sink* s) { return std::make_unique<MessengerPeer>(s); }});
}

}  // namespace qelbench
