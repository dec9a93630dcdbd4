// Tests of deferred delivery: each record hands its message back to its
// queue once, at the first of its two subscriptions, and ends at the second,
// whatever their order, when the second fires inside the first, when the
// application is still busy, and when the queue is gone meanwhile.
#include "QELMainThreadMQDelay.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELNotifier.h"
#include "SystemTestSupport.h"

namespace {

using systest::CaseName;
using systest::EndQueueTest;
using systest::Hold;
using testcommon::CountingMessage;

// Every subscription made in this program, as the event loop was asked for
// it. Main thread only.
struct SubscribeCall {
  int kind;
  QELCommand* command;
  void* data;
  QELSubscribeCB callback;
};
std::vector<SubscribeCall> gSubscribeCalls;

}  // namespace

// The spy: this program's definition comes first in the lookup order, so the
// library's calls land here; each is noted and passed on to the host's own.
int QELApplication::Subscribe(int kind, QELCommand* command, void* data, QELSubscribeCB callback,
                              int* unused) {
  using HostSubscribe = int (*)(QELApplication*, int, QELCommand*, void*, QELSubscribeCB, int*);
  static const auto host = reinterpret_cast<HostSubscribe>(
      dlsym(RTLD_NEXT, "_ZN14QELApplication9SubscribeEiP10QELCommandPvPFvS1_iS2_EPi"));
  if (!host) std::abort();
  gSubscribeCalls.push_back({kind, command, data, callback});
  return host(this, kind, command, data, callback, unused);
}

namespace {

// Records the message of each single-message notification it receives.
class RecordingCommand : public QELCommand {
 public:
  RecordingCommand() : QELCommand(nullptr, nullptr) {}
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/, QELNotification* n) override {
    if (n && n->IsAKindOf("QELMsgQSingleMsgNotif"))
      received.push_back(static_cast<QELMsgQSingleMsgNotif*>(n)->_message.GetPointer());
    if (onReceive) std::exchange(onReceive, nullptr)();
    return 1;
  }
  std::vector<QELThrMessage*> received;
  std::function<void()> onReceive;  // once, after the next message
};

// A queue whose handler counts its calls (in a counter that outlives it)
// and can run a hook once, before or after the queue's own handling.
class HookedQueue : public QELMainThreadMessageQueue {
 public:
  explicit HookedQueue(int* calls) : _calls(calls) {}
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    ++*_calls;
    if (before) std::exchange(before, nullptr)();
    const QELMsgQLoopControl result = QELMainThreadMessageQueue::MessageHandler(message);
    if (after) std::exchange(after, nullptr)();
    return result;
  }
  std::function<void()> before;
  std::function<void()> after;

 private:
  int* _calls;
};

void IgnoreDescriptor(QELCommand* /*command*/, int /*descriptor*/, void* /*data*/) {}

// A busy application with a queue whose destination records.
class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // once per process, kept
    gSubscribeCalls.clear();
    _messagesBefore = CountingMessage::live.load();
    _baseline = QELBaseUnknown::LiveAllocations();
    _app = new QELApplication("DelayTest");
    QELNotifier::QELAppInt = &_notifier;
    _notifier._busyCount = 1;
    _destination = new RecordingCommand;
    _queue = new HookedQueue(&_calls);
    _queue->SetDestinationCommand(_destination);
    _sender = _queue->GetSender();
  }

  void TearDown() override {
    _notifier._busyCount = 0;
    EndQueueTest(_app, _queue, _destination);
    QELNotifier::QELAppInt = nullptr;
    EXPECT_EQ(CountingMessage::live.load(), _messagesBefore);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  }

  // Hands `message` to the busy queue and gives the record of its
  // deferral, after checking the two subscriptions that carry it.
  void* Defer(QELThrMessage_var message) {
    const std::size_t before = gSubscribeCalls.size();
    _queue->MessageHandler(std::move(message));
    if (gSubscribeCalls.size() != before + 2) {
      ADD_FAILURE() << "expected two subscriptions, saw " << gSubscribeCalls.size() - before;
      return nullptr;
    }
    return gSubscribeCalls.back().data;
  }

  // Defers `count` new messages and gives them, oldest first: the first
  // with a record, the others held behind it.
  std::vector<CountingMessage*> DeferSome(int count) {
    std::vector<CountingMessage*> messages;
    const std::size_t before = gSubscribeCalls.size();
    for (int i = 0; i < count; ++i) {
      messages.push_back(new CountingMessage(i));
      _queue->MessageHandler(Hold(messages.back()));
    }
    EXPECT_EQ(gSubscribeCalls.size(), before + 2) << "only the oldest has a record";
    return messages;
  }

  int RunUntilNoSubscription() { return systest::RunUntilNoSubscription(*_app); }

  const std::vector<QELThrMessage*>& Received() const { return _destination->received; }

  QELApplication* _app = nullptr;
  QELNotifier _notifier;
  RecordingCommand* _destination = nullptr;
  HookedQueue* _queue = nullptr;
  QELCommand* _sender = nullptr;
  int _calls = 0;
  int _messagesBefore = 0;
  long _baseline = 0;
};

// ---------------------------------------------------------------------------
// The deferral and its two subscriptions.

TEST_F(DelayTest, DeferralSubscribesEndOfTurnThenIdleUnderTheSenderWithOneRecord) {
  auto* message = new CountingMessage;
  _queue->MessageHandler(Hold(message));

  EXPECT_TRUE(Received().empty());
  ASSERT_EQ(gSubscribeCalls.size(), 2u) << "the spy must see the queue's subscriptions";
  const SubscribeCall& first = gSubscribeCalls[0];
  const SubscribeCall& second = gSubscribeCalls[1];
  EXPECT_EQ(first.kind, QELApplication::EndOfTurn);
  EXPECT_EQ(second.kind, QELApplication::Idle);
  EXPECT_EQ(first.command, _sender);
  EXPECT_EQ(second.command, _sender);
  EXPECT_NE(first.data, nullptr);
  EXPECT_EQ(first.data, second.data);
  EXPECT_EQ(first.callback, &QELMainThreadMQDelayCB);
  EXPECT_EQ(second.callback, &QELMainThreadMQDelayCB);
  EXPECT_EQ(_app->SubscriptionCount(), 2);
  message->Release();
}

// ---------------------------------------------------------------------------
// Either subscription may fire first; the test plays the event loop.

struct OrderCase {
  const char* name;
  int first;
  int second;
};

class FiringOrderTest : public DelayTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(FiringOrderTest, FirstFiringDeliversOnceAndSecondEndsTheRecord) {
  const OrderCase& c = GetParam();
  auto* message = new CountingMessage;
  void* record = Defer(Hold(message));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(message->RefCount(), 2);
  _notifier._busyCount = 0;

  QELMainThreadMQDelayCB(_sender, c.first, record);
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], message);
  EXPECT_EQ(_calls, 2);  // the deferred message reached the derived handler
  EXPECT_EQ(_app->SubscriptionCount(), 1);
  // The record let go of the message as soon as it was delivered.
  EXPECT_EQ(message->RefCount(), 1);

  QELMainThreadMQDelayCB(_sender, c.second, record);
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(_calls, 2);
  EXPECT_EQ(_app->SubscriptionCount(), 0);  // each firing withdrew its own kind
  message->Release();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, FiringOrderTest,
    ::testing::Values(OrderCase{"EndOfTurnFirst", QELApplication::EndOfTurn, QELApplication::Idle},
                      OrderCase{"IdleFirst", QELApplication::Idle, QELApplication::EndOfTurn}),
    CaseName());

TEST_F(DelayTest, EndOfTurnDeliversInATurnWithWorkAndTheNextIdleTurnEndsTheRecord) {
  auto* message = new CountingMessage;
  ASSERT_NE(Defer(Hold(message)), nullptr);
  _notifier._busyCount = 0;

  // A descriptor that stays ready keeps the turn from being idle.
  auto* ticker = new QELThrMessageQueue(nullptr);
  auto* tick = new CountingMessage;
  ASSERT_EQ(ticker->PutMsg(tick), 0);
  tick->Release();
  ASSERT_EQ(_app->AddFileDescriptor(ticker->GetPort(), nullptr, nullptr, IgnoreDescriptor, nullptr),
            0);
  _app->ProcessEvents(0);
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], message);
  EXPECT_EQ(_app->SubscriptionCount(), 1);

  EXPECT_EQ(_app->RemoveFileDescriptor(ticker->GetPort(), nullptr), 0);
  delete ticker;
  _app->ProcessEvents(0);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(_calls, 2);
  message->Release();
}

TEST_F(DelayTest, MessageDeferredWhileDrainingIsHandedBackAtTheEndOfThatTurn) {
  ASSERT_EQ(_queue->ReactFromMainLoop(), 0);
  auto* message = new CountingMessage;
  ASSERT_EQ(_queue->PutMsg(message), 0);
  // The application stops being busy right after the deferral, within the turn.
  _queue->after = [this] { _notifier._busyCount = 0; };

  _app->ProcessEvents(0);
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], message);
  EXPECT_EQ(_calls, 2);
  EXPECT_EQ(_app->SubscriptionCount(), 1);  // the idle one, in a turn that was not idle

  _app->ProcessEvents(0);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  EXPECT_EQ(Received().size(), 1u);
  EXPECT_EQ(_queue->CeaseReactingFromMainLoop(), 0);
  message->Release();
}

// ---------------------------------------------------------------------------
// The second subscription fires while the first is inside MessageHandler.

enum class Reentry { DirectCall, NestedTurn };

struct ReentryCase {
  const char* name;
  Reentry how;
  int first;            // for DirectCall; a nested turn lets the loop choose
  bool beforeDelivery;  // the other firing comes before the queue's own handling
};

const ReentryCase kReentryCases[] = {
    {"EndOfTurnFirstOtherFiresBeforeDelivery", Reentry::DirectCall, QELApplication::EndOfTurn,
     true},
    {"EndOfTurnFirstOtherFiresAfterDelivery", Reentry::DirectCall, QELApplication::EndOfTurn,
     false},
    {"IdleFirstOtherFiresBeforeDelivery", Reentry::DirectCall, QELApplication::Idle, true},
    {"IdleFirstOtherFiresAfterDelivery", Reentry::DirectCall, QELApplication::Idle, false},
    {"NestedTurnBeforeDelivery", Reentry::NestedTurn, 0, true},
    {"NestedTurnAfterDelivery", Reentry::NestedTurn, 0, false},
};

class ReentryTest : public DelayTest, public ::testing::WithParamInterface<ReentryCase> {};

TEST_P(ReentryTest, MessageIsStillHandedOverOnceAndTheRecordEnds) {
  const ReentryCase& c = GetParam();
  auto* message = new CountingMessage;
  void* record = Defer(Hold(message));
  ASSERT_NE(record, nullptr);
  _notifier._busyCount = 0;

  int subscriptionsAfterReentry = -1;
  std::size_t receivedAtReentry = 0;
  const int other =
      c.first == QELApplication::EndOfTurn ? QELApplication::Idle : QELApplication::EndOfTurn;
  std::function<void()> reenter = [&] {
    receivedAtReentry = Received().size();
    if (c.how == Reentry::DirectCall)
      QELMainThreadMQDelayCB(_sender, other, record);
    else
      _app->ProcessEvents(0);
    subscriptionsAfterReentry = _app->SubscriptionCount();
  };
  if (c.beforeDelivery)
    _queue->before = reenter;
  else
    _queue->after = reenter;

  if (c.how == Reentry::DirectCall)
    QELMainThreadMQDelayCB(_sender, c.first, record);
  else
    _app->ProcessEvents(0);

  EXPECT_EQ(receivedAtReentry, c.beforeDelivery ? 0u : 1u);
  EXPECT_EQ(subscriptionsAfterReentry, 0);  // both fired by then
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], message);
  EXPECT_EQ(_calls, 2);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  EXPECT_EQ(message->RefCount(), 1);
  // Nothing is left to fire: further turns deliver nothing.
  _app->ProcessEvents(0);
  EXPECT_EQ(Received().size(), 1u);
  message->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReentryTest, ::testing::ValuesIn(kReentryCases), CaseName());

// ---------------------------------------------------------------------------
// Still busy at the first firing.

TEST_F(DelayTest, StillBusyAtTheFirstFiringDefersAgainWithANewRecord) {
  auto* message = new CountingMessage;
  void* record = Defer(Hold(message));
  ASSERT_NE(record, nullptr);

  gSubscribeCalls.clear();
  QELMainThreadMQDelayCB(_sender, QELApplication::EndOfTurn, record);
  EXPECT_TRUE(Received().empty());
  ASSERT_EQ(gSubscribeCalls.size(), 2u);
  void* again = gSubscribeCalls[0].data;
  EXPECT_NE(again, record);
  EXPECT_EQ(gSubscribeCalls[0].kind, QELApplication::EndOfTurn);
  EXPECT_EQ(gSubscribeCalls[1].kind, QELApplication::Idle);
  EXPECT_EQ(gSubscribeCalls[1].data, again);
  EXPECT_EQ(_app->SubscriptionCount(), 3);

  // The old record ends at its second firing, delivering nothing.
  QELMainThreadMQDelayCB(_sender, QELApplication::Idle, record);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(_app->SubscriptionCount(), 2);
  EXPECT_EQ(message->RefCount(), 2);  // held by the new record

  _notifier._busyCount = 0;
  RunUntilNoSubscription();
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], message);
  EXPECT_EQ(_calls, 3);
  message->Release();
}

TEST_F(DelayTest, StaysDeferredWhileBusyThenArrivesOnce) {
  auto* message = new CountingMessage;
  ASSERT_NE(Defer(Hold(message)), nullptr);
  constexpr int kBusyTurns = 5;
  for (int turn = 0; turn < kBusyTurns; ++turn) {
    _app->ProcessEvents(0);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(_app->SubscriptionCount(), 2);  // one record at a time, not a growing pile
  }
  EXPECT_EQ(_calls, 1 + kBusyTurns);

  _notifier._busyCount = 0;
  _app->ProcessEvents(0);
  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], message);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  message->Release();
}

// A busy application whose loop always has work: a descriptor that stays
// ready, so that no turn is idle.
class NeverIdleDelayTest : public DelayTest {
 protected:
  void SetUp() override {
    DelayTest::SetUp();
    auto* tick = new CountingMessage;
    ASSERT_EQ(_ticker->PutMsg(tick), 0);
    tick->Release();
    ASSERT_EQ(
        _app->AddFileDescriptor(_ticker->GetPort(), nullptr, nullptr, IgnoreDescriptor, nullptr),
        0);
  }
  void TearDown() override {
    EXPECT_EQ(_app->RemoveFileDescriptor(_ticker->GetPort(), nullptr), 0);
    delete _ticker;
    DelayTest::TearDown();
  }

  // Ends the busy period; gives the turns it took until every message was
  // handed over, once each, in the order deferred.
  int EndBusyAndExpectInOrder(std::vector<CountingMessage*>& messages) {
    _notifier._busyCount = 0;
    int turns = 0;
    while (Received().size() < messages.size() && turns < 100) {
      _app->ProcessEvents(0);
      ++turns;
    }
    EXPECT_EQ(Received(), std::vector<QELThrMessage*>(messages.begin(), messages.end()));
    for (CountingMessage* m : messages) m->Release();
    return turns;
  }

  QELThrMessageQueue* _ticker = new QELThrMessageQueue(nullptr);
};

// Each busy turn deferred every message again while the records of the
// previous turns waited for an idle turn that never came: one more record
// and one more subscription per message and turn.
TEST_F(NeverIdleDelayTest, PendingDeferralsStayBoundedByTheMessagesNotTheTurns) {
  constexpr int kMessages = 3;
  std::vector<CountingMessage*> messages = DeferSome(kMessages);
  int most = 0;
  for (int turn = 0; turn < 1000; ++turn) {
    _app->ProcessEvents(0);
    most = std::max(most, _app->SubscriptionCount());
  }
  EXPECT_TRUE(Received().empty());
  // A record made in a turn lives at most until the second turn after it.
  EXPECT_LE(most, 3 * kMessages);
  EXPECT_LE(EndBusyAndExpectInOrder(messages), 2);
  RunUntilNoSubscription();
}

// While anything was deferred, a turn waited for nothing: a busy but
// otherwise quiet loop spun a core for the whole busy period.
TEST_F(DelayTest, BusyQuietLoopWakesOnlyEveryFewMilliseconds) {
  constexpr int kMessages = 3;
  std::vector<CountingMessage*> messages = DeferSome(kMessages);
  // Counted over a wall-clock window: a loaded machine makes fewer turns,
  // never more.
  int turns = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < end) {
    _app->ProcessEvents(-1);
    ++turns;
  }
  EXPECT_LT(turns, 200) << "well under 1,000 turns a second";
  EXPECT_GT(turns, 0);
  EXPECT_LE(_app->SubscriptionCount(), 2 * kMessages);
  EXPECT_TRUE(Received().empty());

  _notifier._busyCount = 0;
  _app->ProcessEvents(-1);  // comes back within a few milliseconds
  EXPECT_EQ(Received(), std::vector<QELThrMessage*>(messages.begin(), messages.end()));
  for (CountingMessage* m : messages) m->Release();
  RunUntilNoSubscription();
}

// ---------------------------------------------------------------------------
// Messages held behind the oldest deferred one.

// Every held message used to be handed back and deferred anew at every
// re-test: holding many cost a core for as long as the application stayed
// busy.
TEST_F(DelayTest, HeldMessagesCostEachRetestOneDeferralAndAllFollowWithinOne) {
  constexpr int kHeld = 40000;
  constexpr int kBusyTurns = 50;
  std::vector<CountingMessage*> messages = DeferSome(kHeld);
  gSubscribeCalls.clear();
  for (int turn = 0; turn < kBusyTurns; ++turn) _app->ProcessEvents(0);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(_calls, kHeld + kBusyTurns);  // only the oldest met the busy count again
  EXPECT_EQ(gSubscribeCalls.size(), 2u * kBusyTurns);

  _notifier._busyCount = 0;
  _app->ProcessEvents(0);  // one re-test brings them all, in order
  EXPECT_EQ(Received(), std::vector<QELThrMessage*>(messages.begin(), messages.end()));
  for (CountingMessage* m : messages) m->Release();
}

// A new message used to be sent at once while older ones still waited for
// their records to fire, overtaking them.
TEST_F(DelayTest, MessageThatComesWhenBusyEndsWaitsBehindTheDeferredOnes) {
  std::vector<CountingMessage*> messages = DeferSome(2);
  _notifier._busyCount = 0;
  auto* later = new CountingMessage(2);
  _queue->MessageHandler(Hold(later));  // before the records' turn comes
  EXPECT_TRUE(Received().empty());
  messages.push_back(later);
  _app->ProcessEvents(0);
  EXPECT_EQ(Received(), std::vector<QELThrMessage*>(messages.begin(), messages.end()));
  for (CountingMessage* m : messages) m->Release();
}

// A turn nested in a delivery goes on with the held messages, as the
// loop's own turns would; one nested in the handler before the message it
// hands back was taken lets nothing overtake that message.
struct NestedCase {
  const char* name;
  bool beforeTheHandler;
};

class NestedDrainTest : public DelayTest, public ::testing::WithParamInterface<NestedCase> {};

TEST_P(NestedDrainTest, NestedTurnDeliversTheRestInOrder) {
  std::vector<CountingMessage*> messages = DeferSome(4);
  _notifier._busyCount = 0;
  std::size_t receivedInNestedTurn = 0;
  std::function<void()> nested = [&] {
    _app->ProcessEvents(0);
    receivedInNestedTurn = Received().size();
  };
  if (GetParam().beforeTheHandler)
    _queue->before = nested;  // at the hand-back of the first
  else
    _destination->onReceive = nested;
  _app->ProcessEvents(0);
  EXPECT_EQ(Received(), std::vector<QELThrMessage*>(messages.begin(), messages.end()));
  EXPECT_EQ(receivedInNestedTurn, GetParam().beforeTheHandler ? 0u : 4u);
  for (CountingMessage* m : messages) m->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, NestedDrainTest,
                         ::testing::Values(NestedCase{"InTheDelivery", false},
                                           NestedCase{"BeforeTheHandlerTakesIt", true}),
                         CaseName());

// ---------------------------------------------------------------------------
// Records that could not be made, and callbacks without an application.

TEST_F(DelayTest, NullRecordOnlyWithdrawsItsSubscription) {
  QELCommand* command = _destination;
  ASSERT_EQ(
      _app->Subscribe(QELApplication::EndOfTurn, command, nullptr, QELMainThreadMQDelayCB, nullptr),
      0);
  ASSERT_EQ(
      _app->Subscribe(QELApplication::Idle, command, nullptr, QELMainThreadMQDelayCB, nullptr), 0);
  _notifier._busyCount = 0;
  _app->ProcessEvents(0);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(_calls, 0);
}

TEST_F(DelayTest, WithoutAnApplicationACallbackWithdrawsNothing) {
  delete _app;
  _app = nullptr;
  QELMainThreadMQDelayCB(_sender, QELApplication::EndOfTurn, nullptr);
  EXPECT_TRUE(Received().empty());
  EXPECT_EQ(_calls, 0);
}

// ---------------------------------------------------------------------------
// The application ends while messages are deferred: the subscriptions that
// would have freed the records go with it. The records used to leak with
// their messages; now the application's end frees them, and a queue that
// lives on keeps its deferred messages, in order, for the next application.
// Leaks show under LeakSanitizer; the messages' references show here.

enum class Ending {
  WhileDeferred,
  AfterTheQueueWent,
  AfterDeliveryBeforeTheSecondFiring,
  AfterDeferringAgain,
  WithMessagesHeld,
};

struct EndingCase {
  const char* name;
  Ending when;
};

const EndingCase kEndingCases[] = {
    {"WhileDeferred", Ending::WhileDeferred},
    {"AfterTheQueueWent", Ending::AfterTheQueueWent},
    {"AfterDeliveryBeforeTheSecondFiring", Ending::AfterDeliveryBeforeTheSecondFiring},
    {"AfterDeferringAgain", Ending::AfterDeferringAgain},
    {"WithMessagesHeld", Ending::WithMessagesHeld},
};

class ApplicationEndTest : public DelayTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ApplicationEndTest, FreesTheRecordsAndKeepsTheQueuesMessagesInOrder) {
  const EndingCase& c = GetParam();
  std::vector<CountingMessage*> messages = DeferSome(c.when == Ending::WithMessagesHeld ? 3 : 1);
  void* record = gSubscribeCalls.back().data;
  std::size_t delivered = 0;
  switch (c.when) {
    case Ending::WhileDeferred:
    case Ending::WithMessagesHeld:
      break;
    case Ending::AfterTheQueueWent:
      delete _queue;
      _queue = nullptr;
      break;
    case Ending::AfterDeliveryBeforeTheSecondFiring:
      _notifier._busyCount = 0;
      QELMainThreadMQDelayCB(_sender, QELApplication::EndOfTurn, record);
      delivered = 1;
      break;
    case Ending::AfterDeferringAgain:  // one record waits for its second firing, one for its first
      QELMainThreadMQDelayCB(_sender, QELApplication::EndOfTurn, record);
      break;
  }
  delete _app;
  _app = nullptr;
  ASSERT_EQ(Received().size(), delivered);
  if (!_queue) {
    for (CountingMessage* m : messages) EXPECT_EQ(m->RefCount(), 1) << "dropped with its queue";
  } else if (delivered == 0) {
    // A later application hands them over, oldest first, before a new one.
    _app = new QELApplication("DelayTest again");
    _notifier._busyCount = 0;
    auto* later = new CountingMessage(99);
    _queue->MessageHandler(Hold(later));
    messages.push_back(later);
    EXPECT_EQ(Received(), std::vector<QELThrMessage*>(messages.begin(), messages.end()));
  }
  for (CountingMessage* m : messages) m->Release();
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplicationEndTest, ::testing::ValuesIn(kEndingCases), CaseName());

// ---------------------------------------------------------------------------
// A queue destroyed while deferrals of its own are still waiting: they no
// longer reach it, their subscriptions still fire and free them.

enum class Destroyed {
  WithBothSubscriptionsPending,
  WithItsSenderAlreadyDeleted,
  AfterDeferringAgain,
  WithSeveralMessagesHeld,
  AfterDeliveryBeforeTheSecondFiring,
  IdleFiresFirst,
};

struct DestroyedCase {
  const char* name;
  Destroyed when;
  std::size_t delivered;  // before the queue went
};

const DestroyedCase kDestroyedCases[] = {
    {"WithBothSubscriptionsPending", Destroyed::WithBothSubscriptionsPending, 0},
    {"WithItsSenderAlreadyDeleted", Destroyed::WithItsSenderAlreadyDeleted, 0},
    {"AfterDeferringAgain", Destroyed::AfterDeferringAgain, 0},
    {"WithSeveralMessagesHeld", Destroyed::WithSeveralMessagesHeld, 0},
    {"AfterDeliveryBeforeTheSecondFiring", Destroyed::AfterDeliveryBeforeTheSecondFiring, 1},
    {"IdleFiresFirst", Destroyed::IdleFiresFirst, 0},
};

class DestroyedQueueTest : public DelayTest, public ::testing::WithParamInterface<DestroyedCase> {
 protected:
  void DestroyQueue() {
    delete _queue;
    _queue = nullptr;
  }
};

TEST_P(DestroyedQueueTest, PendingRecordsNeverReachTheQueueAndNothingLeaks) {
  const DestroyedCase& c = GetParam();
  // The records hold the only references: a message left behind shows as live.
  void* record = Defer(QELThrMessage_var(new CountingMessage));
  ASSERT_NE(record, nullptr);

  switch (c.when) {
    case Destroyed::WithBothSubscriptionsPending:
      DestroyQueue();
      break;
    case Destroyed::WithItsSenderAlreadyDeleted:
      DestroyQueue();
      QELCleaner::EndTransaction();  // the subscriptions now name a deleted command
      break;
    case Destroyed::AfterDeferringAgain:
      _app->ProcessEvents(0);  // still busy: a new record replaces the first
      EXPECT_EQ(_calls, 2);
      EXPECT_EQ(_app->SubscriptionCount(), 2);
      DestroyQueue();
      break;
    case Destroyed::WithSeveralMessagesHeld:
      for (int i = 0; i < 4; ++i) _queue->MessageHandler(QELThrMessage_var(new CountingMessage));
      DestroyQueue();
      break;
    case Destroyed::AfterDeliveryBeforeTheSecondFiring:
      _notifier._busyCount = 0;
      QELMainThreadMQDelayCB(_sender, QELApplication::EndOfTurn, record);
      DestroyQueue();
      break;
    case Destroyed::IdleFiresFirst:
      DestroyQueue();
      _notifier._busyCount = 0;
      QELMainThreadMQDelayCB(_sender, QELApplication::Idle, record);
      QELMainThreadMQDelayCB(_sender, QELApplication::EndOfTurn, record);
      break;
  }
  const int callsAtDestruction = _calls;
  _notifier._busyCount = 0;  // were a record to reach the queue, it would deliver now
  RunUntilNoSubscription();
  QELCleaner::EndTransaction();

  EXPECT_EQ(Received().size(), c.delivered);
  EXPECT_EQ(_calls, callsAtDestruction);
  EXPECT_EQ(CountingMessage::live.load(), _messagesBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, DestroyedQueueTest, ::testing::ValuesIn(kDestroyedCases),
                         CaseName());

TEST_F(DelayTest, DestroyingOneQueueLeavesTheDeferralsOfAnotherAlone) {
  int otherCalls = 0;
  auto* other = new HookedQueue(&otherCalls);
  other->SetDestinationCommand(_destination);
  auto* kept = new CountingMessage;
  other->MessageHandler(Hold(kept));
  ASSERT_NE(Defer(QELThrMessage_var(new CountingMessage)), nullptr);
  EXPECT_EQ(_app->SubscriptionCount(), 4);

  delete _queue;
  _queue = nullptr;
  _notifier._busyCount = 0;
  RunUntilNoSubscription();

  ASSERT_EQ(Received().size(), 1u);
  EXPECT_EQ(Received()[0], kept);
  EXPECT_EQ(otherCalls, 2);
  delete other;
  kept->Release();
}

}  // namespace
