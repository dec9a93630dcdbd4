// What the tests of the loop adapters share: the workload that workers
// send through both main-thread queues while another event loop runs the
// host's turns, the busy notifier that defers thread messages, the end of
// a test's application, and the callbacks of a turn that end the adapter
// running it.
#pragma once

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELCommand.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"
#include "QELNotifier.h"
#include "QELThrMessage.h"
#include "QELThrWinMessenger.h"
#include "QELThreads.h"
#include "TypedQueueTestAccess.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace embedtest {

constexpr int kWorkers = 4;
constexpr int kMessagesEach = 10000;

using testcommon::CountingMessage;

// A typed-queue message that says which worker put it, and where in its
// order.
struct OrderedPost : ZYNSysMainThreadMsgQ::Message {
  OrderedPost(int from, int at) : Message("EmbedOrderedPost"), worker(from), sequence(at) {}
  const int worker;
  const int sequence;
};

// What reached the main thread from the workers. Main thread only.
class Tally {
 public:
  Tally() : _seen(kWorkers, std::vector<char>(kMessagesEach, 0)), _next(kWorkers, 0) {}
  void Arrived(int worker, int sequence) {
    if (QELThreads::GetCurrentThreadId() != QELThreads::GetMainThread()->GetThreadId())
      ++_offMainThread;
    char& seen = _seen[static_cast<std::size_t>(worker)][static_cast<std::size_t>(sequence)];
    if (seen++) ++_twice;
    int& next = _next[static_cast<std::size_t>(worker)];
    if (sequence != next) ++_outOfOrder;
    next = sequence + 1;
    ++_count;
  }
  bool Complete() const { return _count == kWorkers * kMessagesEach; }
  void Expect(const char* what, bool inOrder) const {
    EXPECT_EQ(_count, kWorkers * kMessagesEach) << what << " delivered";
    EXPECT_EQ(_twice, 0) << what << " delivered more than once";
    EXPECT_EQ(_offMainThread, 0) << what << " delivered off the main thread";
    if (inOrder) {
      EXPECT_EQ(_outOfOrder, 0) << what << " out of their worker's order";
    }
  }

 private:
  std::vector<std::vector<char>> _seen;
  std::vector<int> _next;
  int _count = 0;
  int _twice = 0;
  int _offMainThread = 0;
  int _outOfOrder = 0;
};

// Four workers each put kMessagesEach thread messages into a private queue
// made with QELMTMQAbonne and post as many typed messages; `onLast` runs
// at the last delivery (to quit the loop under test). Made, run and ended
// on the main thread, one at a time.
class Workload {
 public:
  explicit Workload(std::function<void()> onLast) : _onLast(std::move(onLast)) {
    sCurrent = this;
    _queue = QELMTMQAbonne(&Workload::OnThreadMessage, &_subscriber);
    _typed = ZYNSysMainThreadMsgQ::Instance();
    EXPECT_NE(_queue, nullptr);
    EXPECT_NE(_typed, nullptr);
    if (_typed) {
      EXPECT_EQ(_typed->RegisterCB(_callback, "EmbedOrderedPost"), S_OK);
    }
  }
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;
  // Joins the workers and ends the subscription; its queue goes at the end
  // of the next turn's transaction.
  ~Workload() {
    Join();
    if (_typed) _typed->UnregisterCB(_callback, "EmbedOrderedPost");
    QELMTMQRemoveAll(_subscriber);
    sCurrent = nullptr;
  }

  void Start() {
    if (!_queue || !_typed) return;
    for (int w = 0; w < kWorkers; ++w) {
      _workers.emplace_back([this, w] {
        for (int i = 0; i < kMessagesEach; ++i) {
          QELThrMessage* message = new CountingMessage(i, w);
          EXPECT_EQ(_queue->PutMsg(message), 0);
          message->Release();
          EXPECT_EQ(
              _typed->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(new OrderedPost(w, i))),
              S_OK);
        }
      });
    }
  }
  void Join() {
    for (std::thread& worker : _workers) worker.join();
    _workers.clear();
  }
  bool Complete() const { return _threadMessages.Complete() && _posts.Complete(); }
  // Thread messages keep their worker's order unless some were deferred;
  // typed messages always do.
  void Expect(bool threadMessagesInOrder) const {
    _threadMessages.Expect("thread messages", threadMessagesInOrder);
    _posts.Expect("typed messages", true);
  }

 private:
  struct OnPost : ZYNSysMainThreadMsgQ::Callback {
    void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
      const auto* post = static_cast<const OrderedPost*>(message.Get());
      sCurrent->Arrived(sCurrent->_posts, post->worker, post->sequence);
    }
  };
  static void OnThreadMessage(QELThrMessage* message) {
    const auto* ordered = static_cast<const CountingMessage*>(message);
    sCurrent->Arrived(sCurrent->_threadMessages, ordered->Sender(), ordered->Id());
  }
  void Arrived(Tally& tally, int worker, int sequence) {
    tally.Arrived(worker, sequence);
    if (Complete() && _onLast) _onLast();
  }

  static inline Workload* sCurrent = nullptr;  // the client's function has no data
  std::function<void()> _onLast;
  QELCommand* _subscriber = nullptr;
  QELMainThreadMessageQueue* _queue = nullptr;
  ZYNSysMainThreadMsgQ* _typed = nullptr;
  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> _callback{new OnPost};
  Tally _threadMessages;
  Tally _posts;
  std::vector<std::thread> _workers;
};

// The application of a test, with a notifier whose busy count defers
// thread messages, and its end: what is still deferred is delivered, the
// typed queue and the application go, and no thread message is left.
class EmbedApplication {
 public:
  EmbedApplication() : _app(new QELApplication("embed-test")) {
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // once per process, kept
    QELNotifier::QELAppInt = &_notifier;
  }
  EmbedApplication(const EmbedApplication&) = delete;
  EmbedApplication& operator=(const EmbedApplication&) = delete;
  ~EmbedApplication() { End(); }

  QELApplication* App() const { return _app; }
  void SetBusy(bool busy) { _notifier._busyCount = busy ? 1 : 0; }
  void FlipBusy() { _notifier._busyCount = _notifier._busyCount ? 0 : 1; }
  // A busy-flip timer's step, for a run that starts busy: counts a flip
  // that finds deferred messages waiting, and flips only once one was seen,
  // so that the run defers some message however fast it goes.
  void FlipBusyOnceDeferred(int& deferralsSeen) {
    if (_app->SubscriptionCount() > 0) ++deferralsSeen;
    if (deferralsSeen > 0) FlipBusy();
  }
  // Makes a queue of its own that `callback` handles and puts messages
  // 0 .. count - 1 of worker 0 into it from another thread. Gives the
  // queue's subscriber, or null (and a failure) when it cannot.
  static QELCommand* QueueWithWaiting(QELMTMQCallback callback, int count) {
    QELCommand* subscriber = nullptr;
    QELMainThreadMessageQueue* queue = QELMTMQAbonne(callback, &subscriber);
    EXPECT_NE(queue, nullptr);
    if (!queue) return nullptr;
    std::thread worker([queue, count] {
      for (int i = 0; i < count; ++i) {
        QELThrMessage* message = new CountingMessage(i);
        EXPECT_EQ(queue->PutMsg(message), 0);
        message->Release();
      }
    });
    worker.join();
    return subscriber;
  }
  // Makes the application busy and one message wait in a queue of its own
  // that `callback` handles: the next turn defers it. As QueueWithWaiting.
  QELCommand* DeferOne(QELMTMQCallback callback) {
    SetBusy(true);
    return QueueWithWaiting(callback, 1);
  }
  // Ends the application now (the adapters must then do nothing more).
  void End() {
    if (!_app) return;
    SetBusy(false);
    for (int turn = 0; turn < 100 && (turn == 0 || _app->SubscriptionCount() > 0); ++turn)
      _app->ProcessEvents(0);
    EXPECT_EQ(_app->SubscriptionCount(), 0);
    ZYNSysMainThreadMsgQTestAccess::DeInitMainThreadMsgQ();
    delete _app;
    _app = nullptr;
    QELNotifier::QELAppInt = nullptr;
    EXPECT_EQ(CountingMessage::live.load(), 0) << "thread messages left behind";
  }

 private:
  QELApplication* _app;
  QELNotifier _notifier;
};

// The callbacks of a turn from which the adapter running it may be ended:
// a watched descriptor's, a messenger job, a subscription, and a job that
// runs the other loop's turn nested in its own, where another job ends it.
enum class Inside { kDescriptor, kJob, kSubscription, kNestedTurn };

struct InsideCase {
  const char* name;
  Inside where;
};

inline constexpr InsideCase kInsideCases[] = {{"Descriptor", Inside::kDescriptor},
                                              {"Job", Inside::kJob},
                                              {"Subscription", Inside::kSubscription},
                                              {"NestedTurn", Inside::kNestedTurn}};

// Makes `end` run once from the callback of `where` in a turn that the
// other loop runs; `end` ends the adapter (and quits the loop).
// `iterate` runs one iteration of the other loop without waiting. Made,
// run and destroyed on the main thread, while `app` lives.
class EndInsideTurn {
 public:
  EndInsideTurn(QELApplication* app, Inside where, std::function<void()> iterate,
                std::function<void()> end)
      : _app(app), _where(where), _iterate(std::move(iterate)), _end(std::move(end)) {
    switch (where) {
      case Inside::kDescriptor: {
        _descriptor = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // readable from the start
        EXPECT_GE(_descriptor, 0);
        EXPECT_EQ(_app->AddFileDescriptor(_descriptor, _command, this, &OnDescriptor, nullptr), 0);
        break;
      }
      case Inside::kJob:
        EXPECT_EQ(_app->Messenger()->Send(this, &OnJob), 0);
        break;
      case Inside::kSubscription:
        EXPECT_EQ(
            _app->Subscribe(QELApplication::EndOfTurn, _command, this, &OnSubscription, nullptr),
            0);
        break;
      case Inside::kNestedTurn:
        EXPECT_EQ(_app->Messenger()->Send(this, &OnOuterJob), 0);
        break;
    }
  }
  EndInsideTurn(const EndInsideTurn&) = delete;
  EndInsideTurn& operator=(const EndInsideTurn&) = delete;
  // Withdraws what a failed run left (each gives -1 when there is none).
  ~EndInsideTurn() {
    _app->RemoveSubscribe(QELApplication::EndOfTurn, _command);
    if (_descriptor >= 0) {
      _app->RemoveFileDescriptor(_descriptor, _command);
      ::close(_descriptor);
    }
    QELCleaner::DeleteOnTransactionEnd(_command);
  }

  // `end` ran once, from where it was asked to.
  void ExpectEndedOnce() const {
    EXPECT_EQ(_ended, 1) << "ends of the adapter";
    if (_where == Inside::kNestedTurn) {
      EXPECT_TRUE(_endedInNestedTurn) << "the end ran outside the nested turn";
    }
  }
  // Once ended, the adapter runs no turn: a job sent now waits, through
  // the other loop's iterations, for the application's own turn.
  void ExpectNoMoreTurns() {
    int ran = 0;
    EXPECT_EQ(_app->Messenger()->Send(&ran, [](void* data) { ++*static_cast<int*>(data); }), 0);
    for (int i = 0; i < 3; ++i) _iterate();
    EXPECT_EQ(ran, 0) << "an ended adapter ran a turn";
    _app->ProcessEvents(0);
    EXPECT_EQ(ran, 1);
  }

 private:
  static void OnDescriptor(QELCommand* command, int descriptor, void* data) {
    auto* self = static_cast<EndInsideTurn*>(data);
    EXPECT_EQ(self->_app->RemoveFileDescriptor(descriptor, command), 0);
    self->End();
  }
  static void OnSubscription(QELCommand* command, int kind, void* data) {
    auto* self = static_cast<EndInsideTurn*>(data);
    EXPECT_EQ(self->_app->RemoveSubscribe(kind, command), 0);
    self->End();
  }
  static void OnJob(void* data) { static_cast<EndInsideTurn*>(data)->End(); }
  // Sends the job that ends the adapter, then runs the other loop until a
  // turn nested in this one has run it (or a bound is reached).
  static void OnOuterJob(void* data) {
    auto* self = static_cast<EndInsideTurn*>(data);
    EXPECT_EQ(self->_app->Messenger()->Send(self, &OnJob), 0);
    self->_inOuterJob = true;
    for (int i = 0; i < 100 && self->_ended == 0; ++i) self->_iterate();
    self->_inOuterJob = false;
  }
  void End() {
    ++_ended;
    _endedInNestedTurn = _inOuterJob;
    _end();
  }

  QELApplication* _app;
  Inside _where;
  std::function<void()> _iterate;
  std::function<void()> _end;
  QELCommand* _command = new QELCommand(nullptr, nullptr);  // the key of the watch and subscription
  int _descriptor = -1;
  int _ended = 0;
  bool _inOuterJob = false;
  bool _endedInNestedTurn = false;
};

}  // namespace embedtest
