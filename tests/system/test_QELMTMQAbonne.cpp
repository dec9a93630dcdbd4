// Tests of queue subscriptions: a private main-thread queue whose messages
// reach a plain function, and the end of the subscription.
#include "QELMTMQAbonne.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELNotifier.h"
#include "QELThreads.h"
#include "SystemTestSupport.h"

namespace {

using testcommon::CountingMessage;

// Withdrawn watches, as the event loop was asked. Main thread only.
struct RemoveCall {
  int descriptor;
  QELCommand* command;
  int result;
};
std::vector<RemoveCall> gRemoves;
// Runs at each withdrawal, before it reaches the event loop.
std::function<void()> gOnRemove;

}  // namespace

// Spy: this program's definition comes first in the lookup order, so the
// library's calls land here; each is noted and passed on to the host's own.
int QELApplication::RemoveFileDescriptor(int descriptor, QELCommand* command) {
  using Host = int (*)(QELApplication*, int, QELCommand*);
  static const auto host = reinterpret_cast<Host>(
      dlsym(RTLD_NEXT, "_ZN14QELApplication20RemoveFileDescriptorEiP10QELCommand"));
  if (!host) std::abort();
  if (gOnRemove) gOnRemove();
  const int result = host(this, descriptor, command);
  gRemoves.push_back({descriptor, command, result});
  return result;
}

namespace {

// What the client's function saw. Main thread only.
struct Calls {
  std::vector<QELThrMessage*> messages;
  std::vector<QELThreads::ThreadId> threads;
};
Calls gCalls;

// Runs after each call of the client's function, when set.
std::function<void()> gOnMessage;

void OnMessage(QELThrMessage* message) {
  gCalls.messages.push_back(message);
  gCalls.threads.push_back(QELThreads::GetCurrentThreadId());
  if (gOnMessage) gOnMessage();
}

void Put(QELThrMessageQueue* queue, QELThrMessage* message) {
  EXPECT_EQ(queue->PutMsg(message), 0);
}

class AbonneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // once per process, kept
    gCalls = {};
    gRemoves.clear();
    gOnRemove = nullptr;
    QELNotifier::QELAppInt = nullptr;
    _baseline = QELBaseUnknown::LiveAllocations();
    _app = new QELApplication("AbonneTest");
  }
  void TearDown() override {
    QELBaseUnknown::FailAllocation(0);
    gOnRemove = nullptr;
    QELNotifier::QELAppInt = nullptr;
    if (_subscriber) QELMTMQRemoveAll(_subscriber);
    QELCleaner::EndTransaction();
    delete _app;
    EXPECT_EQ(CountingMessage::live.load(), 0);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  }

  // Ends the subscription and the transaction.
  void Unsubscribe() {
    QELMTMQRemoveAll(_subscriber);
    _subscriber = nullptr;
    _app->ProcessEvents(0);
  }

  QELApplication* _app = nullptr;
  QELCommand* _subscriber = nullptr;
  long _baseline = 0;
};

TEST_F(AbonneTest, EachMessageReachesTheFunctionOnceOnTheMainThread) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &_subscriber);
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(_subscriber, nullptr);
  EXPECT_EQ(queue->GetDestination(), _subscriber);
  EXPECT_NE(queue->GetSender(), _subscriber);

  auto* first = new CountingMessage;
  auto* second = new CountingMessage;
  Put(queue, first);
  Put(queue, second);
  _app->ProcessEvents(0);  // reacts from the main loop: no one drains it by hand

  EXPECT_EQ(gCalls.messages, (std::vector<QELThrMessage*>{first, second}));
  for (QELThreads::ThreadId id : gCalls.threads)
    EXPECT_EQ(id, QELThreads::GetMainThread()->GetThreadId());
  EXPECT_EQ(first->RefCount(), 1);
  _app->ProcessEvents(0);
  EXPECT_EQ(gCalls.messages.size(), 2u);
  first->Release();
  second->Release();
  Unsubscribe();
}

TEST_F(AbonneTest, WithoutAnOutParameterTheSubscriptionStillWorks) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, nullptr);
  ASSERT_NE(queue, nullptr);
  _subscriber = queue->GetDestination();
  ASSERT_NE(_subscriber, queue->GetSender());

  auto* message = new CountingMessage;
  Put(queue, message);
  _app->ProcessEvents(0);
  EXPECT_EQ(gCalls.messages, std::vector<QELThrMessage*>{message});
  message->Release();
  Unsubscribe();
}

TEST_F(AbonneTest, SubscriberPassesOnWhatASingleMessageHolds) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &_subscriber);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(_subscriber->AnalyseNotification(nullptr, nullptr), 1);
  EXPECT_TRUE(gCalls.messages.empty());

  auto* empty = new QELMsgQSingleMsgNotif(queue, QELThrMessage_var());
  EXPECT_EQ(_subscriber->AnalyseNotification(queue->GetSender(), empty), 1);
  EXPECT_EQ(gCalls.messages, std::vector<QELThrMessage*>{nullptr});
  empty->Release();

  auto* message = new CountingMessage;
  message->AddRef();
  auto* full = new QELMsgQSingleMsgNotif(queue, QELThrMessage_var(message));
  EXPECT_EQ(_subscriber->AnalyseNotification(queue->GetSender(), full), 1);
  EXPECT_EQ(gCalls.messages, (std::vector<QELThrMessage*>{nullptr, message}));
  full->Release();
  EXPECT_EQ(message->RefCount(), 1);
  message->Release();
  Unsubscribe();
}

TEST_F(AbonneTest, WhileBusyTheFunctionWaitsForALaterTurn) {
  QELNotifier notifier;
  notifier._busyCount = 1;
  QELNotifier::QELAppInt = &notifier;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &_subscriber);
  ASSERT_NE(queue, nullptr);
  auto* message = new CountingMessage;
  Put(queue, message);
  _app->ProcessEvents(0);
  _app->ProcessEvents(0);
  EXPECT_TRUE(gCalls.messages.empty());

  notifier._busyCount = 0;
  for (int turn = 0; turn < 10 && _app->SubscriptionCount() > 0; ++turn) _app->ProcessEvents(0);
  EXPECT_EQ(gCalls.messages, std::vector<QELThrMessage*>{message});
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  QELNotifier::QELAppInt = nullptr;
  message->Release();
  Unsubscribe();
}

// The client owns its queue and may set the batch policy: the function
// used to receive the batch's array as if it were a message.
TEST_F(AbonneTest, BatchReachesTheFunctionOneMessageAtATimeInOrder) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &_subscriber);
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue->SetPolicy(QELMsgQBatch), 0);
  std::vector<QELThrMessage*> messages;
  for (int i = 0; i < 3; ++i) {
    messages.push_back(new CountingMessage(i));
    Put(queue, messages.back());
  }
  _app->ProcessEvents(0);
  EXPECT_EQ(gCalls.messages, messages);
  for (QELThrMessage* m : messages) {
    EXPECT_EQ(m->RefCount(), 1);
    m->Release();
  }

  // A notification of another class carries nothing for the function.
  auto* other = new QELMsgQNotification(queue);
  EXPECT_EQ(_subscriber->AnalyseNotification(queue->GetSender(), other), 1);
  other->Release();
  EXPECT_EQ(gCalls.messages.size(), 3u);
  Unsubscribe();
}

TEST_F(AbonneTest, QueueWhoseStateCannotBeMadeGivesNullAndNoSubscriber) {
  QELBaseUnknown::FailAllocation(1);  // the first counted allocation: the queue's state
  QELCommand* subscriber = QELCommandSelector::GetCommandSelectorInstance();  // overwritten
  EXPECT_EQ(QELMTMQAbonne(OnMessage, &subscriber), nullptr);
  QELBaseUnknown::FailAllocation(0);
  EXPECT_EQ(subscriber, nullptr);
  QELCleaner::EndTransaction();  // the sender the queue had made
}

// ---------------------------------------------------------------------------
// The end of a subscription.

// A client function that ends its subscription and runs the loop again, as
// a modal loop does: the nested turn used to destroy the subscriber and its
// queue while the outer turn was still draining that queue.
TEST_F(AbonneTest, NestedTurnInTheFunctionKeepsTheQueueUntilTheOuterTurnEnds) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &_subscriber);
  ASSERT_NE(queue, nullptr);
  std::vector<QELThrMessage*> messages;
  for (int i = 0; i < 3; ++i) {
    messages.push_back(new CountingMessage(i));
    Put(queue, messages.back());
  }
  int nestedTurns = 0;
  gOnMessage = [&] {
    if (nestedTurns++ > 0) return;
    const long live = QELBaseUnknown::LiveAllocations();
    QELMTMQRemoveAll(_subscriber);
    _subscriber = nullptr;
    _app->ProcessEvents(0);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live) << "destroyed in a nested turn";
  };
  _app->ProcessEvents(0);
  gOnMessage = nullptr;
  // Still subscribed until the outer turn ended: every message arrived.
  EXPECT_EQ(gCalls.messages, messages);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  for (QELThrMessage* m : messages) m->Release();
}

TEST_F(AbonneTest, RemoveAllTakesTheQueueDownAtTheEndOfTheTransaction) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &_subscriber);
  ASSERT_NE(queue, nullptr);
  const int port = queue->GetPort();

  QELMTMQRemoveAll(_subscriber);
  _subscriber = nullptr;
  EXPECT_TRUE(gRemoves.empty());  // nothing happens before the end of the transaction

  // What arrives before then is still delivered.
  auto* late = new CountingMessage;
  Put(queue, late);
  // At the withdrawal the queue still exists and already sends to its own sender.
  bool destinationRestored = false;
  int withdrawals = 0;
  gOnRemove = [&] {
    ++withdrawals;
    destinationRestored = queue->GetDestination() == queue->GetSender();
  };
  _app->ProcessEvents(0);
  gOnRemove = nullptr;

  EXPECT_EQ(gCalls.messages, std::vector<QELThrMessage*>{late});
  // The watch that ReactFromMainLoop made, then none made under no command.
  EXPECT_EQ(withdrawals, 2);
  EXPECT_TRUE(destinationRestored);
  ASSERT_EQ(gRemoves.size(), 2u);
  EXPECT_EQ(gRemoves[0].descriptor, port);
  EXPECT_EQ(gRemoves[0].result, 0);
  EXPECT_STREQ(gRemoves[0].command->GetName(), "MTMsgQSubscriptor");
  EXPECT_EQ(gRemoves[1].descriptor, port);
  EXPECT_EQ(gRemoves[1].result, -1);
  EXPECT_EQ(gRemoves[1].command, nullptr);
  // Subscriber, queue and sender are gone; the message with them.
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  EXPECT_EQ(late->RefCount(), 1);
  late->Release();
}

// A queue that reacted before the main-thread queue existed was watched
// under no command; its withdrawal named the command made since, found
// nothing, and the watch outlived the queue: the next queue given the same
// descriptor number had its wake-ups drain the freed one.
TEST(AbonneBeforeTheMainQueueDeathTest, WatchEndsWithItsQueue) {
  systest::InFreshProcess([] {
    QELApplication app("AbonneBeforeTheMainQueue");
    QELCommand* first = nullptr;
    QELMainThreadMessageQueue* early = QELMTMQAbonne(OnMessage, &first);
    ASSERT_NE(early, nullptr);
    const int port = early->GetPort();
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();
    QELMTMQRemoveAll(first);
    app.ProcessEvents(0);  // the subscriber and its queue go

    QELCommand* second = nullptr;
    QELMainThreadMessageQueue* late = QELMTMQAbonne(OnMessage, &second);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->GetPort(), port) << "the descriptor number is given again";
    auto* message = new CountingMessage;
    Put(late, message);
    app.ProcessEvents(0);
    EXPECT_EQ(gCalls.messages, std::vector<QELThrMessage*>{message});
    message->Release();
    QELMTMQRemoveAll(second);
    app.ProcessEvents(0);
    EXPECT_EQ(app.RemoveFileDescriptor(port, nullptr), -1) << "a watch is left under no command";
  });
}

TEST_F(AbonneTest, RemoveAllWithNullDoesNothing) {
  const int pending = QELCleaner::PendingCount();
  QELMTMQRemoveAll(nullptr);
  EXPECT_EQ(QELCleaner::PendingCount(), pending);
}

TEST_F(AbonneTest, SubscriberThatCannotBeMadeLeavesAPlainQueue) {
  // Counted allocations: the queue's state, its sender, then the subscriber.
  QELBaseUnknown::FailAllocation(3);
  QELCommand* subscriber = QELCommandSelector::GetCommandSelectorInstance();  // overwritten
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &subscriber);
  QELBaseUnknown::FailAllocation(0);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(subscriber, nullptr);
  ASSERT_NE(queue->GetSender(), nullptr);
  EXPECT_EQ(queue->GetDestination(), queue->GetSender());

  // It does not react from the main loop.
  auto* message = new CountingMessage;
  Put(queue, message);
  _app->ProcessEvents(0);
  EXPECT_EQ(queue->Count(), 1);
  EXPECT_TRUE(gCalls.messages.empty());
  delete queue;
  message->Release();
}

}  // namespace
