// End-to-end runs: worker threads put messages into main-thread queues and
// the main loop brings each to its destination once, also while the
// application flips between busy and idle, and through a subscription.
#include "QELMainThreadMessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELLoopMetrics.h"
#include "QELMTMQAbonne.h"
#include "QELMsgQNotification.h"
#include "QELNotifier.h"
#include "QELThreads.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kPerWorker = 10000;
constexpr int kTotal = kWorkers * kPerWorker;
// Turns in a row in which nothing happens before a run is declared stuck.
constexpr int kMaxQuietTurns = 600;
constexpr int kTurnWaitMs = 100;

using testcommon::CountingMessage;

// Counts what reaches it per worker and sequence number. Main thread only.
class RecordingCommand : public QELCommand {
 public:
  explicit RecordingCommand(int workers = kWorkers, int perWorker = kPerWorker)
      : QELCommand(nullptr, nullptr),
        counts(workers, std::vector<int>(perWorker, 0)),
        last(workers, -1) {}

  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/, QELNotification* n) override {
    if (QELThreads::GetCurrentThreadId() != QELThreads::GetMainThread()->GetThreadId())
      ++offMainThread;
    if (!n || !n->IsAKindOf("QELMsgQSingleMsgNotif")) {
      ++unexpected;
      return 1;
    }
    auto* m = static_cast<CountingMessage*>(
        static_cast<QELMsgQSingleMsgNotif*>(n)->_message.GetPointer());
    if (!m) {
      ++unexpected;
      return 1;
    }
    ++counts[m->Sender()][m->Id()];
    if (m->Id() <= last[m->Sender()]) ++outOfOrder;
    last[m->Sender()] = m->Id();
    ++total;
    if (onMessage) onMessage(total);
    return 1;
  }

  // Messages that arrived other than exactly once.
  int NotExactlyOnce() const {
    int wrong = 0;
    for (const auto& worker : counts)
      for (int c : worker) wrong += c != 1;
    return wrong;
  }

  std::vector<std::vector<int>> counts;
  std::vector<int> last;
  int total = 0;
  int outOfOrder = 0;
  int offMainThread = 0;
  int unexpected = 0;
  std::function<void(int total)> onMessage;  // after each message counted
};

// Counts the messages its handler met while the application was busy: each
// of them was deferred (again).
class CountingQueue : public QELMainThreadMessageQueue {
 public:
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    ++calls;
    if (QELNotifier::QELAppInt && QELNotifier::QELAppInt->_busyCount != 0) ++deferred;
    return QELMainThreadMessageQueue::MessageHandler(message);
  }
  int calls = 0;
  int deferred = 0;
};

// Worker threads that each put `perWorker` numbered messages into a queue,
// all starting together; paced, when `pauseEvery` is set, with a short
// pause after every `pauseEvery` messages, so that the puts spread over
// many turns.
class Workers {
 public:
  Workers(QELThrMessageQueue* queue, int workers, int perWorker, int pauseEvery = 0)
      : _start(workers + 1) {
    for (int w = 0; w < workers; ++w) {
      _threads.emplace_back([this, queue, w, perWorker, pauseEvery] {
        _start.arrive_and_wait();
        for (int seq = 0; seq < perWorker; ++seq) {
          auto* m = new CountingMessage(seq, w);
          if (queue->PutMsg(m) != 0) ++refused;
          m->Release();
          if (pauseEvery != 0 && seq % pauseEvery == pauseEvery - 1)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { Join(); }

  void Start() { _start.arrive_and_wait(); }
  void Join() {
    for (std::thread& t : _threads)
      if (t.joinable()) t.join();
  }

  std::atomic<int> refused{0};

 private:
  std::latch _start;
  std::vector<std::thread> _threads;
};

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // once per process, kept
    QELNotifier::QELAppInt = nullptr;
    _baseline = QELBaseUnknown::LiveAllocations();
    _app = new QELApplication("EndToEnd");
  }
  void TearDown() override {
    QELNotifier::QELAppInt = nullptr;
    QELCleaner::EndTransaction();
    delete _app;
    EXPECT_EQ(CountingMessage::live.load(), 0);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  }

  // Runs turns until `done` says so or nothing happens for too long; calls
  // `beforeTurn` ahead of each turn. Gives whether `done` was reached.
  template <typename Done, typename BeforeTurn>
  bool RunUntil(Done done, BeforeTurn beforeTurn) {
    int quiet = 0;
    for (int turn = 0; !done(); ++turn) {
      beforeTurn(turn);
      const int ran = _app->ProcessEvents(kTurnWaitMs);
      EXPECT_GE(ran, 0);
      quiet = ran > 0 ? 0 : quiet + 1;
      if (quiet > kMaxQuietTurns || ran < 0) return false;
    }
    return true;
  }
  template <typename Done>
  bool RunUntil(Done done) {
    return RunUntil(done, [](int) {});
  }

  // The application is busy until the test says otherwise.
  void BeBusy() {
    _notifier._busyCount = 1;
    QELNotifier::QELAppInt = &_notifier;
  }

  // A destination for `workers` workers' messages, and a queue that brings
  // them to it from the loop.
  void MakeQueue(int workers = kWorkers, int perWorker = kPerWorker) {
    _destination = new RecordingCommand(workers, perWorker);
    _queue = new CountingQueue;
    _queue->SetDestinationCommand(_destination);
    ASSERT_EQ(_queue->ReactFromMainLoop(), 0);
  }

  void DeleteQueue() {
    EXPECT_EQ(_queue->CeaseReactingFromMainLoop(), 0);
    delete _queue;
  }

  // Every message of `workers` reached the destination once, on the main
  // thread, and nothing else did.
  void ExpectEachMessageOnce(const Workers& workers, int total = kTotal) {
    EXPECT_EQ(workers.refused.load(), 0);
    EXPECT_EQ(_destination->total, total);
    EXPECT_EQ(_destination->NotExactlyOnce(), 0);
    EXPECT_EQ(_destination->offMainThread, 0);
    EXPECT_EQ(_destination->unexpected, 0);
  }

  // The destination goes with the end of the transaction, and no message
  // or allocation is left.
  void EndDestination() {
    QELCleaner::DeleteOnTransactionEnd(_destination);
    QELCleaner::EndTransaction();
    EXPECT_EQ(CountingMessage::live.load(), 0);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  }

  QELApplication* _app = nullptr;
  long _baseline = 0;
  QELNotifier _notifier;
  RecordingCommand* _destination = nullptr;
  CountingQueue* _queue = nullptr;
};

TEST_F(EndToEndTest, FourWorkersEachMessageArrivesOnceAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(MakeQueue());

  Workers workers(_queue, kWorkers, kPerWorker);
  workers.Start();
  EXPECT_TRUE(RunUntil([&] { return _destination->total >= kTotal; }));
  workers.Join();
  _app->ProcessEvents(0);  // anything beyond the count would show here

  ExpectEachMessageOnce(workers);
  EXPECT_EQ(_destination->outOfOrder, 0);
  EXPECT_EQ(_app->SubscriptionCount(), 0);  // nothing was deferred

  DeleteQueue();
  EndDestination();
}

// Deferred or not, each message arrives once and in its worker's order.
TEST_F(EndToEndTest, BusyFlippingBetweenTurnsStillDeliversEachMessageOnce) {
  BeBusy();
  ASSERT_NO_FATAL_FAILURE(MakeQueue());

  Workers workers(_queue, kWorkers, kPerWorker);
  workers.Start();
  // Busy until something was deferred, then busy every other turn.
  EXPECT_TRUE(
      RunUntil([&] { return _destination->total >= kTotal; },
               [&](int turn) { _notifier._busyCount = _queue->deferred == 0 ? 1 : turn % 2; }));
  workers.Join();
  _notifier._busyCount = 0;
  EXPECT_TRUE(RunUntil([&] { return _app->SubscriptionCount() == 0; }));

  ExpectEachMessageOnce(workers);
  EXPECT_EQ(_destination->outOfOrder, 0);
  EXPECT_GT(_queue->deferred, 0);
  // Each message met the handler once, and again each time it was handed
  // back after a deferral or after waiting behind one.
  EXPECT_GE(_queue->calls, kTotal + _queue->deferred);
  RecordProperty("deferred", _queue->deferred);

  DeleteQueue();
  EndDestination();
}

TEST_F(EndToEndTest, QueueDestroyedWithEveryMessageDeferredDeliversNothingAndLeaksNothing) {
  constexpr int kPerWorkerHere = 2500;
  BeBusy();
  ASSERT_NO_FATAL_FAILURE(MakeQueue());

  Workers workers(_queue, kWorkers, kPerWorkerHere);
  workers.Start();
  workers.Join();
  // Every message is handed to the handler, and deferred, at least once.
  EXPECT_TRUE(
      RunUntil([&] { return _queue->Count() == 0 && _queue->calls >= kWorkers * kPerWorkerHere; }));
  EXPECT_EQ(_destination->total, 0);
  EXPECT_GT(_app->SubscriptionCount(), 0);

  EXPECT_EQ(_queue->CeaseReactingFromMainLoop(), 0);
  const int calls = _queue->calls;
  delete _queue;
  _notifier._busyCount = 0;  // a record that still reached the queue would deliver now
  EXPECT_TRUE(RunUntil([&] { return _app->SubscriptionCount() == 0; }));

  EXPECT_EQ(_destination->total, 0);
  EXPECT_GE(calls, kWorkers * kPerWorkerHere);
  EndDestination();
}

// ---------------------------------------------------------------------------
// However a busy phase ends, a message never overtakes the deferred messages
// of its queue, and the messages held while busy cost each re-test of the
// busy count one deferral, not one per message.

enum class BusyEnds { AcrossTurns, WithinATurn, InANestedLoop };

struct BusyCase {
  const char* name;
  BusyEnds how;
  int workers;
};

const BusyCase kBusyCases[] = {
    {"AcrossTurnsOneWorker", BusyEnds::AcrossTurns, 1},
    {"AcrossTurnsFourWorkers", BusyEnds::AcrossTurns, 4},
    {"WithinATurnOneWorker", BusyEnds::WithinATurn, 1},
    {"WithinATurnFourWorkers", BusyEnds::WithinATurn, 4},
    {"InANestedLoopOneWorker", BusyEnds::InANestedLoop, 1},
    {"InANestedLoopFourWorkers", BusyEnds::InANestedLoop, 4},
};

class BusyPhaseTest : public EndToEndTest, public ::testing::WithParamInterface<BusyCase> {};

// An end-of-turn subscription that ends the busy phase once.
void EndBusy(QELCommand* command, int kind, void* notifier) {
  QELApplication::MainApplication()->RemoveSubscribe(kind, command);
  static_cast<QELNotifier*>(notifier)->_busyCount = 0;
}

TEST_P(BusyPhaseTest, NoMessageOvertakesADeferredOneAndHoldingCostsNoDeferralPerMessage) {
  const BusyCase& c = GetParam();
  constexpr int kPerWorkerHere = 4000;
  const int total = c.workers * kPerWorkerHere;
  QELNotifier::QELAppInt = &_notifier;
  ASSERT_NO_FATAL_FAILURE(MakeQueue(c.workers, kPerWorkerHere));
  int& busy = _notifier._busyCount;
  std::function<void(int)> beforeTurn = [](int) {};
  switch (c.how) {
    case BusyEnds::AcrossTurns:  // busy for three turns, idle for two
      beforeTurn = [&busy](int turn) { busy = turn % 5 < 3 ? 1 : 0; };
      break;
    case BusyEnds::WithinATurn:  // a delivery starts it, the end of its turn ends it
      _destination->onMessage = [this, &busy](int delivered) {
        if (delivered % 50 != 0 || busy != 0) return;
        busy = 1;
        _app->Subscribe(QELApplication::EndOfTurn, nullptr, &_notifier, EndBusy, nullptr);
      };
      break;
    case BusyEnds::InANestedLoop:  // a modal interaction inside a delivery
      _destination->onMessage = [this, &busy](int delivered) {
        static bool modal = false;
        if (delivered % 200 != 0 || modal) return;
        modal = true;
        busy = 1;
        for (int turn = 0; turn < 3; ++turn) _app->ProcessEvents(1);
        busy = 0;
        for (int turn = 0; turn < 2; ++turn) _app->ProcessEvents(1);
        modal = false;
      };
      break;
  }

  Workers workers(_queue, c.workers, kPerWorkerHere, 20);
  workers.Start();
  EXPECT_TRUE(RunUntil([&] { return _destination->total >= total; }, beforeTurn));
  workers.Join();
  _destination->onMessage = nullptr;
  busy = 0;
  EXPECT_TRUE(RunUntil([&] { return _app->SubscriptionCount() == 0; }));

  ExpectEachMessageOnce(workers, total);
  EXPECT_EQ(_destination->outOfOrder, 0);
  EXPECT_GT(_queue->deferred, 0) << "the case must defer something";
  // A re-test costs its queue a few callbacks, whatever the number held.
  QELLoopMetrics metrics{};
  ASSERT_EQ(_app->GetMetrics(&metrics), 0);
  EXPECT_LE(metrics.subscriptionCallbacks, 6 * metrics.turns + 10);
  RecordProperty("deferred", _queue->deferred);

  DeleteQueue();
  EndDestination();
}

INSTANTIATE_TEST_SUITE_P(Cases, BusyPhaseTest, ::testing::ValuesIn(kBusyCases),
                         [](const ::testing::TestParamInfo<BusyCase>& c) { return c.param.name; });

// ---------------------------------------------------------------------------
// A subscription: the client's function runs on the main thread.

struct AbonneLog {
  std::vector<int> seqs;
  int offMainThread = 0;
};
AbonneLog gAbonne;

void OnAbonneMessage(QELThrMessage* message) {
  if (QELThreads::GetCurrentThreadId() != QELThreads::GetMainThread()->GetThreadId())
    ++gAbonne.offMainThread;
  gAbonne.seqs.push_back(message ? static_cast<CountingMessage*>(message)->Id() : -1);
}

TEST_F(EndToEndTest, SubscriptionRunsTheClientFunctionOnTheMainThreadUntilRemoved) {
  gAbonne = {};
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnAbonneMessage, &subscriber);
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(subscriber, nullptr);

  Workers worker(queue, 1, kPerWorker);
  worker.Start();
  EXPECT_TRUE(
      RunUntil([&] { return gAbonne.seqs.size() >= static_cast<std::size_t>(kPerWorker); }));
  worker.Join();
  _app->ProcessEvents(0);

  ASSERT_EQ(gAbonne.seqs.size(), static_cast<std::size_t>(kPerWorker));
  for (int seq = 0; seq < kPerWorker; ++seq) ASSERT_EQ(gAbonne.seqs[seq], seq);
  EXPECT_EQ(gAbonne.offMainThread, 0);

  QELMTMQRemoveAll(subscriber);
  _app->ProcessEvents(0);  // the end of the transaction takes the queue down
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  EXPECT_EQ(CountingMessage::live.load(), 0);
}

}  // namespace
