// Tests of queue subscriptions with data: the client's data or callable
// reaches each message's call, goes when the subscription ends, and the
// failures are QELMTMQAbonne's.
#include "QELMTMQAbonneData.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELBaseUnknown.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"
#include "QELThreads.h"
#include "SystemTestSupport.h"

namespace {

using testcommon::CountingMessage;

// One call of a client's function: the message, the data and the thread.
struct Call {
  QELThrMessage* message;
  void* data;
  QELThreads::ThreadId thread;
};
std::vector<Call> gCalls;  // main thread only

void OnMessageWithData(QELThrMessage* message, void* data) {
  gCalls.push_back({message, data, QELThreads::GetCurrentThreadId()});
}

void OnPlainMessage(QELThrMessage* message) {
  OnMessageWithData(message, nullptr);
}

// A release function that counts the data it frees: the data is an int.
void CountRelease(void* data) {
  ++*static_cast<int*>(data);
}

// Counts the destruction of the object it is in, not of those it was
// moved from: a callable holding one is destroyed once, whatever copies
// its making took.
class DestructionCounter {
 public:
  explicit DestructionCounter(int* destroyed) : _destroyed(destroyed) {}
  DestructionCounter(DestructionCounter&& other) noexcept
      : _destroyed(std::exchange(other._destroyed, nullptr)) {}
  DestructionCounter(const DestructionCounter& other) = delete;
  DestructionCounter& operator=(const DestructionCounter&) = delete;
  DestructionCounter& operator=(DestructionCounter&&) = delete;
  ~DestructionCounter() {
    if (_destroyed) ++*_destroyed;
  }

 private:
  int* _destroyed;
};

class AbonneDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // once per process, kept
    gCalls.clear();
    _baseline = QELBaseUnknown::LiveAllocations();
    _app = std::make_unique<QELApplication>("AbonneDataTest");
  }
  void TearDown() override {
    QELBaseUnknown::FailAllocation(0);
    if (_subscriber) EndSubscription();
    _app.reset();
    EXPECT_EQ(CountingMessage::live.load(), 0);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  }

  // Puts `count` new messages into the queue and gives them; the test
  // releases them.
  static std::vector<QELThrMessage*> Put(QELMainThreadMessageQueue* queue, int count) {
    std::vector<QELThrMessage*> messages;
    for (int i = 0; i < count; ++i) {
      messages.push_back(new CountingMessage(i));
      EXPECT_EQ(queue->PutMsg(messages.back()), 0);
    }
    return messages;
  }
  static void Release(const std::vector<QELThrMessage*>& messages) {
    for (QELThrMessage* m : messages) m->Release();
  }

  // Ends the subscription: the subscriber goes at the end of this turn.
  void EndSubscription() {
    QELMTMQRemoveAll(std::exchange(_subscriber, nullptr));
    _app->ProcessEvents(0);
  }

  long _baseline = 0;
  std::unique_ptr<QELApplication> _app;
  QELCommand* _subscriber = nullptr;
};

TEST_F(AbonneDataTest, DataReachesTheFunctionWithEachMessageOnTheMainThread) {
  int data = 0;
  QELMainThreadMessageQueue* queue = QELMTMQAbonneWithData(OnMessageWithData, &data, &_subscriber);
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(_subscriber, nullptr);
  EXPECT_EQ(queue->GetDestination(), _subscriber);

  const std::vector<QELThrMessage*> messages = Put(queue, 2);
  _app->ProcessEvents(0);  // reacts from the main loop: no one drains it by hand
  ASSERT_EQ(gCalls.size(), 2u);
  for (std::size_t i = 0; i < gCalls.size(); ++i) {
    EXPECT_EQ(gCalls[i].message, messages[i]);
    EXPECT_EQ(gCalls[i].data, &data);
    EXPECT_EQ(gCalls[i].thread, QELThreads::GetMainThread()->GetThreadId());
  }
  EXPECT_EQ(messages[0]->RefCount(), 1);  // the queue's reference went with the call
  Release(messages);
}

TEST_F(AbonneDataTest, StatefulLambdaKeepsItsStateFromMessageToMessage) {
  std::vector<std::pair<QELThrMessage*, int>> seen;
  QELMainThreadMessageQueue* queue = QELMTMQAbonneWithData(
      [&seen, count = 0](QELThrMessage* message) mutable { seen.emplace_back(message, ++count); },
      &_subscriber);
  ASSERT_NE(queue, nullptr);
  ASSERT_NE(_subscriber, nullptr);

  const std::vector<QELThrMessage*> messages = Put(queue, 3);
  _app->ProcessEvents(0);
  EXPECT_EQ(seen, (std::vector<std::pair<QELThrMessage*, int>>{
                      {messages[0], 1}, {messages[1], 2}, {messages[2], 3}}));
  Release(messages);
}

// The client owns the queue and may set the batch policy: a batch reaches
// the callable one message at a time, in order, as it reaches a plain
// function.
TEST_F(AbonneDataTest, BatchReachesTheCallableOneMessageAtATimeInOrder) {
  std::vector<QELThrMessage*> seen;
  QELMainThreadMessageQueue* queue = QELMTMQAbonneWithData(
      [&seen](QELThrMessage* message) { seen.push_back(message); }, &_subscriber);
  ASSERT_NE(queue, nullptr);
  ASSERT_EQ(queue->SetPolicy(QELMsgQBatch), 0);
  const std::vector<QELThrMessage*> messages = Put(queue, 3);
  _app->ProcessEvents(0);
  EXPECT_EQ(seen, messages);
  Release(messages);
}

TEST_F(AbonneDataTest, WithoutAnOutParameterTheSubscriptionStillWorks) {
  QELMainThreadMessageQueue* queue = QELMTMQAbonneWithData(OnMessageWithData, nullptr, nullptr);
  ASSERT_NE(queue, nullptr);
  _subscriber = queue->GetDestination();
  ASSERT_NE(_subscriber, queue->GetSender());
  const std::vector<QELThrMessage*> messages = Put(queue, 1);
  _app->ProcessEvents(0);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].message, messages[0]);
  Release(messages);
}

// ---------------------------------------------------------------------------
// The end of a subscription: what the subscriber holds goes with it, once,
// at the end of the transaction, and only then.

TEST_F(AbonneDataTest, RemovalDestroysTheCallableOnce) {
  int destroyed = 0;
  int calls = 0;
  QELMainThreadMessageQueue* queue = QELMTMQAbonneWithData(
      [&calls, counter = DestructionCounter(&destroyed)](QELThrMessage* /*message*/) { ++calls; },
      &_subscriber);
  ASSERT_NE(queue, nullptr);
  EXPECT_EQ(destroyed, 0);

  const std::vector<QELThrMessage*> messages = Put(queue, 1);
  QELMTMQRemoveAll(_subscriber);
  _subscriber = nullptr;
  EXPECT_EQ(destroyed, 0) << "destroyed before the end of the transaction";
  _app->ProcessEvents(0);  // what arrived before then is still delivered
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(destroyed, 1);
  _app->ProcessEvents(0);
  EXPECT_EQ(destroyed, 1);
  Release(messages);
}

TEST_F(AbonneDataTest, DataGivenWithoutReleaseStaysTheClients) {
  int released = 0;
  ASSERT_NE(QELMTMQAbonneWithData(OnMessageWithData, &released, &_subscriber), nullptr);
  EndSubscription();
  EXPECT_EQ(released, 0);
}

// Owned data goes once, when the subscription ends, whether or not there
// is a function to give it to.
struct OwnedDataCase {
  const char* name;
  QELMTMQDataCallback callback;
  std::size_t calls;
};

const OwnedDataCase kOwnedDataCases[] = {
    {"WithFunction", OnMessageWithData, 1},
    {"NullFunction", nullptr, 0},
};

class AbonneOwnedData : public AbonneDataTest,
                        public ::testing::WithParamInterface<OwnedDataCase> {};

TEST_P(AbonneOwnedData, IsReleasedOnceWhenTheSubscriptionEnds) {
  int released = 0;
  QELMainThreadMessageQueue* queue =
      QELMTMQAbonneWithOwnedData(GetParam().callback, &released, CountRelease, &_subscriber);
  ASSERT_NE(queue, nullptr);
  const std::vector<QELThrMessage*> messages = Put(queue, 1);
  _app->ProcessEvents(0);
  EXPECT_EQ(queue->Count(), 0);  // taken out, as by any subscriber
  ASSERT_EQ(gCalls.size(), GetParam().calls);
  for (const Call& call : gCalls) EXPECT_EQ(call.data, &released);
  EXPECT_EQ(released, 0);
  EndSubscription();
  EXPECT_EQ(released, 1);
  Release(messages);
}

INSTANTIATE_TEST_SUITE_P(Functions, AbonneOwnedData, ::testing::ValuesIn(kOwnedDataCases),
                         systest::CaseName());

// ---------------------------------------------------------------------------
// Allocation failures: each entry point gives what QELMTMQAbonne gives, and
// frees what it was given to own at once.

// One way to subscribe. `released` counts what the subscription was given
// to own and freed.
struct Entry {
  const char* name;
  std::function<QELMainThreadMessageQueue*(int* released, QELCommand** subscriber)> subscribe;
  bool owns;  // whether the subscription owns what it was given
};

const Entry kEntries[] = {
    {"Plain", [](int*, QELCommand** s) { return QELMTMQAbonne(OnPlainMessage, s); }, false},
    {"WithData",
     [](int* released, QELCommand** s) {
       return QELMTMQAbonneWithData(OnMessageWithData, released, s);
     },
     false},
    {"WithOwnedData",
     [](int* released, QELCommand** s) {
       return QELMTMQAbonneWithOwnedData(OnMessageWithData, released, CountRelease, s);
     },
     true},
    {"Callable",
     [](int* released, QELCommand** s) {
       return QELMTMQAbonneWithData(
           [counter = DestructionCounter(released)](QELThrMessage* /*message*/) {}, s);
     },
     true},
};

struct FailureCase {
  const char* name;
  int failing;  // which counted allocation fails: the queue's state, its sender, the subscriber
  bool queueMade;
};

const FailureCase kFailures[] = {
    {"QueueState", 1, false},
    {"Subscriber", 3, true},
};

class AbonneDataFailures : public AbonneDataTest,
                           public ::testing::WithParamInterface<std::tuple<FailureCase, Entry>> {};

TEST_P(AbonneDataFailures, GiveWhatQELMTMQAbonneGives) {
  const auto& [failure, entry] = GetParam();
  int released = 0;
  QELCommand* subscriber = QELCommandSelector::GetCommandSelectorInstance();  // overwritten
  QELBaseUnknown::FailAllocation(failure.failing);
  QELMainThreadMessageQueue* queue = entry.subscribe(&released, &subscriber);
  QELBaseUnknown::FailAllocation(0);

  EXPECT_EQ(subscriber, nullptr);
  EXPECT_EQ(released, entry.owns ? 1 : 0) << "what it owns is freed at once, and once";
  ASSERT_EQ(queue != nullptr, failure.queueMade);
  if (queue) {
    // A plain queue: its own sender is its destination, and it does not
    // react from the main loop.
    EXPECT_EQ(queue->GetDestination(), queue->GetSender());
    const std::vector<QELThrMessage*> messages = Put(queue, 1);
    _app->ProcessEvents(0);
    EXPECT_EQ(queue->Count(), 1);
    EXPECT_TRUE(gCalls.empty());
    delete queue;
    Release(messages);
  }
  QELCleaner::EndTransaction();  // the sender the queue had made
  EXPECT_EQ(released, entry.owns ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Entries, AbonneDataFailures,
                         ::testing::Combine(::testing::ValuesIn(kFailures),
                                            ::testing::ValuesIn(kEntries)),
                         [](const auto& c) {
                           return std::string(std::get<0>(c.param).name) + "_" +
                                  std::get<1>(c.param).name;
                         });

}  // namespace
