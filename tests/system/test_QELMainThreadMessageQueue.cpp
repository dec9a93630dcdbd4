// Tests of the main-thread message queue: what its handlers send, defer or
// drop, the disconnection manager's bracket, its sender's lifetime, and the
// process's main-thread queue.
#include "QELMainThreadMessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELDisconnectionManager.h"
#include "QELMsgQNotification.h"
#include "QELNotifier.h"
#include "SystemTestSupport.h"

// While set, every allocation through the global operator new fails, as
// when memory runs out; the nothrow forms then give null.
namespace {
// Atomic because any thread may allocate while a test flips it. Its constant initializer makes it
// false before any static constructor runs, so allocations during start-up already read a valid
// value.
std::atomic<bool> gThrowingNew{false};
}  // namespace

// GCC takes the frees below for frees of what the standard operator new
// gave; these replace it, and pair with the malloc above. Every form that
// does not take an alignment is replaced, so that no sanitizer's own form
// is paired with these.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Relaxed order is enough: the flag guards no other data, it only chooses between failing and
  // allocating.
  if (gThrowingNew.load(std::memory_order_relaxed)) throw std::bad_alloc();
  // malloc(0) may return null, which would look like exhausted memory here, so a zero-byte request
  // asks for one byte instead.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Forwards to the single-object form, so that gThrowingNew and the zero-size rule hold for
  // arrays too.
  return operator new(size);
}
// Calls the throwing form and turns its exception into null, so the flag is tested in one place.
// The catch matters: an exception leaving a noexcept function would end the process.
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// The sized forms ignore the size, since free() finds the block from its pointer alone.
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
// The language calls the nothrow forms of delete when a constructor throws after a nothrow new;
// they must free with the same allocator as the others.
void operator delete(void* p, const std::nothrow_t& /*unused*/) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t& /*unused*/) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using systest::CaseName;
using systest::EndQueueTest;
using systest::Hold;
using testcommon::CountingMessage;

// A counted message whose kind test says `kindAnswer` about QELSysThrMsgTTI
// (0 no, 1 yes) whatever its class name.
class KindMessage : public CountingMessage {
 public:
  // className goes to the base and kindAnswer stays here, so a message's name and its kind test
  // can contradict each other. Make() builds both contradictions to show which of the two the
  // queue obeys.
  KindMessage(const char* className, int kindAnswer)
      : CountingMessage(0, 0, className), _kindAnswer(kindAnswer) {}
  // Only the question about QELSysThrMsgTTI gets the fixed answer; every other name, and null,
  // goes to CountingMessage. The null check comes first because strcmp must not be given null.
  int IsAKindOf(const char* name) const override {
    if (name && std::strcmp(name, QELSysThrMsgTTI::ClassName()) == 0) return _kindAnswer;
    return CountingMessage::IsAKindOf(name);
  }

 protected:
  // Protected, so a test cannot delete the message directly and has to give up its reference
  // through Release().
  ~KindMessage() override = default;

 private:
  int _kindAnswer;
};

// A null-terminated malloc array holding one reference to each message.
QELThrMessage** MakeBatch(const std::vector<QELThrMessage*>& messages) {
  // One slot more than there are messages, for the terminator: two messages take three slots, and
  // an empty list still gives a valid array holding just null. The tests pass the result straight
  // to MultipleMessagesHandler and never free it themselves.
  auto** array =
      static_cast<QELThrMessage**>(std::malloc((messages.size() + 1) * sizeof(QELThrMessage*)));
  if (!array) return nullptr;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // The array's reference comes on top of the caller's own, so a new message stands at 2 here.
    // The tests expect 1 again after the handler returns, which shows that the batch's references
    // were dropped.
    messages[i]->AddRef();
    array[i] = messages[i];
  }
  array[messages.size()] = nullptr;
  return array;
}

// The destination: records what each notification carried, and the
// disconnection manager's depth when it arrived.
class RecordingCommand : public QELCommand {
 public:
  // The pointers are plain addresses for comparison, with no reference taken, so that recording a
  // delivery does not disturb the RefCount() checks. They are good to dereference only while the
  // test holds its own reference.
  struct Delivery {
    QELCommand* from;
    std::string className;
    QELThrMessageQueue* queue;
    QELThrMessage* message;
    std::vector<QELThrMessage*> batch;
    int value;
    int managerDepth;  // -1 without a manager
  };

  RecordingCommand() : QELCommand(nullptr, nullptr) {}

  QELNotifPropagationMode AnalyseNotification(QELCommand* from, QELNotification* n) override {
    // A null notification is recorded too, with an empty class name and value 0, so that an
    // unexpected one still shows up in the number of deliveries.
    Delivery d{from, n ? n->IsA() : "", nullptr, nullptr, {}, n ? n->Value() : 0, -1};
    if (QELDisconnectionManager* manager = QELDisconnectionManager::GetManager())
      d.managerDepth = manager->Depth();
    // Each cast is made only after the kind test has confirmed the class. The checks are
    // independent of one another: a single-message notification fills both queue and message, and
    // fields that do not apply stay null or empty.
    if (n && n->IsAKindOf("QELMsgQNotification"))
      d.queue = static_cast<QELMsgQNotification*>(n)->_queue;
    if (n && n->IsAKindOf("QELMsgQSingleMsgNotif"))
      d.message = static_cast<QELMsgQSingleMsgNotif*>(n)->_message.GetPointer();
    if (n && n->IsAKindOf("QELMsgQMultipleMsgsNotif")) {
      auto* multiple = static_cast<QELMsgQMultipleMsgsNotif*>(n);
      // Stops at a null array or at the terminator. The entries are copied, so the record does not
      // depend on the array once this call has returned.
      for (QELThrMessage** m = multiple->_messages; m && *m; ++m) d.batch.push_back(*m);
    }
    deliveries.push_back(d);
    // Runs after the record is stored and before the notification returns to its sender, so time
    // spent in the callback counts as part of the delivery. SlowDeliveryTest sleeps here.
    if (onDelivery) onDelivery();
    return 1;
  }

  std::vector<Delivery> deliveries;
  std::function<void()> onDelivery;
};

// Counts the bracket and notes how many subscriptions existed at each end
// of it, so that a test sees whether a deferral happened inside it.
class CountingManager : public QELDisconnectionManager {
 public:
  int TransactionToIgnoreBegins() override {
    ++begins;
    // Read before the base class opens the bracket, and likewise at the end before it closes. A
    // deferral made inside the bracket therefore shows as 0 at the beginning and 2 at the end; one
    // made outside would give the same number at both.
    subscriptionsAtBegin = Subscriptions();
    return QELDisconnectionManager::TransactionToIgnoreBegins();
  }
  int TransactionToIgnoreEnds() override {
    ++ends;
    subscriptionsAtEnd = Subscriptions();
    return QELDisconnectionManager::TransactionToIgnoreEnds();
  }

  int begins = 0;
  int ends = 0;
  // The value -1 remains when the bracket was never opened, and is also what Subscriptions() gives
  // without a main application, so neither case can pass for a count of 0.
  int subscriptionsAtBegin = -1;
  int subscriptionsAtEnd = -1;

 private:
  static int Subscriptions() {
    QELApplication* app = QELApplication::MainApplication();
    return app ? app->SubscriptionCount() : -1;
  }
};

// An application, a queue whose destination records, and the process-wide
// hooks reset. Leaves no message, command or subscription behind.
class MainThreadQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELNotifier::QELAppInt = nullptr;
    QELDisconnectionManager::Install(nullptr);
    _messagesBefore = CountingMessage::live.load();
    // Both baselines are taken before the fixture makes its application, command and queue, so
    // TearDown can ask for exactly these figures again once everything is gone.
    _baseline = QELBaseUnknown::LiveAllocations();
    _app = new QELApplication("MainThreadQueueTest");
    _destination = new RecordingCommand;
    _queue = new QELMainThreadMessageQueue;
    _queue->SetDestinationCommand(_destination);
  }

  void TearDown() override {
    // A test that left early through a failed ASSERT may still have an allocation failure armed;
    // it is cleared first so that it cannot strike during the clean-up.
    QELBaseUnknown::FailAllocation(0);
    // _notifier is a member of the fixture, so the global pointer to it must not outlive the test.
    QELNotifier::QELAppInt = nullptr;
    EndQueueTest(_app, _queue, _destination);
    QELDisconnectionManager::Install(nullptr);
    EXPECT_EQ(CountingMessage::live.load(), _messagesBefore);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), _baseline);
  }

  // Sets the pointer to null as well, so that TearDown does not hand on a deleted application and
  // tests can check _app to see whether there is one.
  void DropApplication() {
    delete _app;
    _app = nullptr;
  }

  const std::vector<RecordingCommand::Delivery>& Deliveries() const {
    return _destination->deliveries;
  }

  QELApplication* _app = nullptr;
  QELNotifier _notifier;
  RecordingCommand* _destination = nullptr;
  QELMainThreadMessageQueue* _queue = nullptr;
  int _messagesBefore = 0;
  long _baseline = 0;
};

// ---------------------------------------------------------------------------
// Destination and sender.

TEST_F(MainThreadQueueTest, NewQueueSendsFromItsOwnSenderToItself) {
  auto* q = new QELMainThreadMessageQueue("named-main-thread-queue");
  EXPECT_STREQ(q->GetName(), "named-main-thread-queue");
  ASSERT_NE(q->GetSender(), nullptr);
  EXPECT_STREQ(q->GetSender()->GetName(), "CommunicationCommand");
  EXPECT_EQ(q->GetSender()->GetFather(), nullptr);
  // With no destination set, the queue sends to its own sender. That is why the message handled
  // below never reaches the recording command, though the handler still returns QELMsgQContinue.
  EXPECT_EQ(q->GetDestination(), q->GetSender());
  // Each queue has a sender of its own.
  EXPECT_NE(q->GetSender(), _queue->GetSender());

  auto* message = new CountingMessage;
  EXPECT_EQ(q->MessageHandler(Hold(message)), QELMsgQContinue);
  EXPECT_TRUE(Deliveries().empty());
  // Only the test's own reference is left: the handle passed in and whatever the delivery held
  // have both let go.
  EXPECT_EQ(message->RefCount(), 1);
  message->Release();
  delete q;
}

TEST_F(MainThreadQueueTest, NullDestinationRestoresTheSender) {
  auto* message = new CountingMessage;
  _queue->MessageHandler(Hold(message));
  ASSERT_EQ(Deliveries().size(), 1u);

  // Null does not mean "no destination": it puts the queue's own sender back, so the next message
  // is handled but the recorder stays at one delivery.
  _queue->SetDestinationCommand(nullptr);
  EXPECT_EQ(_queue->GetDestination(), _queue->GetSender());
  _queue->MessageHandler(Hold(message));
  EXPECT_EQ(Deliveries().size(), 1u);

  _queue->SetDestinationCommand(_destination);
  EXPECT_EQ(_queue->GetDestination(), _destination);
  _queue->MessageHandler(Hold(message));
  EXPECT_EQ(Deliveries().size(), 2u);
  message->Release();
}

TEST_F(MainThreadQueueTest, DestroyingAQueueHandsItsSenderToTheCleanerOnce) {
  auto* q = new QELMainThreadMessageQueue;
  // Deleting the queue leaves this figure unchanged, so the queue itself is not part of it. Only
  // the sender is, and it goes when the cleaner's transaction ends: live, live, then live - 1.
  const long live = QELBaseUnknown::LiveAllocations();
  const int pending = QELCleaner::PendingCount();
  delete q;
  EXPECT_EQ(QELCleaner::PendingCount(), pending + 1);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);  // not before the end of the transaction
  QELCleaner::EndTransaction();
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live - 1);
}

// Copies used to hand the sender they share to the cleaner once each: a
// double delete at the end of the transaction.
TEST_F(MainThreadQueueTest, CopiesShareTheSenderAndTheLastToGoHandsItToTheCleaner) {
  auto* copy = new QELMainThreadMessageQueue(*_queue);
  auto* assigned = new QELMainThreadMessageQueue;
  // Three queues and two senders exist at this point: _queue and copy share one, and assigned has
  // its own. The assignment lets go of the latter, hence pending + 1.
  const int pending = QELCleaner::PendingCount();
  EXPECT_EQ(&(*assigned = *copy), assigned);
  EXPECT_EQ(QELCleaner::PendingCount(), pending + 1) << "the sender it held before goes";
  // Self-assignment must leave the shared sender alone; releasing before acquiring could give up a
  // sender the queue still uses. The pending count checked further down would show an extra
  // hand-over.
  EXPECT_EQ(&(*assigned = *assigned), assigned);
  for (const QELMainThreadMessageQueue* q : {copy, assigned}) {
    EXPECT_EQ(q->GetSender(), _queue->GetSender());
    EXPECT_EQ(q->GetDestination(), _destination);
  }

  delete copy;
  delete assigned;
  EXPECT_EQ(QELCleaner::PendingCount(), pending + 1) << "the original still holds the sender";
  const long live = QELBaseUnknown::LiveAllocations();
  QELCleaner::EndTransaction();
  // Exactly one sender is destroyed, the one that assigned held at first. The shared one lives on
  // until _queue goes in TearDown.
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live - 1);

  // The original still sends through the sender they shared.
  auto* message = new CountingMessage;
  EXPECT_EQ(_queue->MessageHandler(Hold(message)), QELMsgQContinue);
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Deliveries()[0].message, message);
  EXPECT_EQ(Deliveries()[0].from, _queue->GetSender());
  message->Release();
}

// ---------------------------------------------------------------------------
// MessageHandler: send at once, defer or drop.

enum class Notifier { None, Idle, Busy, NegativeBusyCount };
enum class Outcome { SentNow, Deferred, Dropped };

// One row of the send, defer or drop table: the state of the notifier, whether an application
// exists, and what must become of the message.
struct PathCase {
  const char* name;
  Notifier notifier;
  bool application;
  Outcome outcome;
};

// Without a notifier, or with an idle one, the message is sent at once whether or not there is an
// application. A busy notifier defers it, which takes an application to hold the subscriptions;
// with none the message is dropped.
const PathCase kPathCases[] = {
    {"NoNotifier", Notifier::None, true, Outcome::SentNow},
    {"NoNotifierNoApplication", Notifier::None, false, Outcome::SentNow},
    {"IdleNotifier", Notifier::Idle, true, Outcome::SentNow},
    {"IdleNotifierNoApplication", Notifier::Idle, false, Outcome::SentNow},
    {"BusyNotifier", Notifier::Busy, true, Outcome::Deferred},
    {"NegativeBusyCountIsBusy", Notifier::NegativeBusyCount, true, Outcome::Deferred},
    {"BusyWithoutApplication", Notifier::Busy, false, Outcome::Dropped},
};

class MessageHandlerPathTest : public MainThreadQueueTest,
                               public ::testing::WithParamInterface<PathCase> {};

TEST_P(MessageHandlerPathTest, SendsDefersOrDrops) {
  const PathCase& c = GetParam();
  if (c.notifier != Notifier::None) QELNotifier::QELAppInt = &_notifier;
  if (c.notifier == Notifier::Busy) _notifier._busyCount = 1;
  // Any busy count other than zero means busy. A check for "greater than zero" would send this
  // message at once and fail the row.
  if (c.notifier == Notifier::NegativeBusyCount) _notifier._busyCount = -1;
  if (!c.application) DropApplication();

  auto* message = new CountingMessage;
  // The result is QELMsgQContinue in all three outcomes, so a caller cannot tell from it whether
  // the message was sent, deferred or dropped.
  EXPECT_EQ(_queue->MessageHandler(Hold(message)), QELMsgQContinue);

  switch (c.outcome) {
    case Outcome::SentNow: {
      ASSERT_EQ(Deliveries().size(), 1u);
      const auto& d = Deliveries()[0];
      EXPECT_EQ(d.from, _queue->GetSender());
      EXPECT_EQ(d.className, "QELMsgQSingleMsgNotif");
      EXPECT_EQ(d.queue, _queue);
      EXPECT_EQ(d.message, message);
      EXPECT_EQ(d.value, -1);
      EXPECT_EQ(message->RefCount(), 1);  // handle and notification both let go
      // The rows without an application also end here, and for them _app is null.
      if (_app) {
        EXPECT_EQ(_app->SubscriptionCount(), 0);
      }
      break;
    }
    case Outcome::Deferred: {
      EXPECT_TRUE(Deliveries().empty());
      // One deferred message costs two subscriptions, and both are gone again after the delivery.
      EXPECT_EQ(_app->SubscriptionCount(), 2);
      EXPECT_EQ(message->RefCount(), 2);  // the deferral keeps one
      // The notifier has to be idle before events are processed, so that the deferred message can
      // go out on this call.
      _notifier._busyCount = 0;
      _app->ProcessEvents(0);
      ASSERT_EQ(Deliveries().size(), 1u);
      EXPECT_EQ(Deliveries()[0].message, message);
      EXPECT_EQ(Deliveries()[0].from, _queue->GetSender());
      EXPECT_EQ(_app->SubscriptionCount(), 0);
      EXPECT_EQ(message->RefCount(), 1);
      break;
    }
    case Outcome::Dropped:
      EXPECT_TRUE(Deliveries().empty());
      // Dropping must still release the handle's reference; a count of 2 here would be a leak.
      EXPECT_EQ(message->RefCount(), 1);
      break;
  }
  message->Release();
}

INSTANTIATE_TEST_SUITE_P(Paths, MessageHandlerPathTest, ::testing::ValuesIn(kPathCases),
                         CaseName());

TEST_F(MainThreadQueueTest, EmptyHandleIsSentAsAnEmptySingleMessage) {
  // An empty handle is no error: the destination gets an ordinary single-message notification
  // whose message is null.
  EXPECT_EQ(_queue->MessageHandler(QELThrMessage_var()), QELMsgQContinue);
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Deliveries()[0].className, "QELMsgQSingleMsgNotif");
  EXPECT_EQ(Deliveries()[0].message, nullptr);
  EXPECT_EQ(Deliveries()[0].queue, _queue);
}

TEST_F(MainThreadQueueTest, NotificationThatCannotBeMadeSendsNothing) {
  auto* message = new CountingMessage;
  const long live = QELBaseUnknown::LiveAllocations();
  // Arms a failure of the next counted allocation, which in this call is the notification. The
  // message is made beforehand so that it does not use up the failure.
  QELBaseUnknown::FailAllocation(1);
  EXPECT_EQ(_queue->MessageHandler(Hold(message)), QELMsgQContinue);
  QELBaseUnknown::FailAllocation(0);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(message->RefCount(), 1);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
  message->Release();
}

TEST_F(MainThreadQueueTest, WithoutASenderNothingIsSentOrDeferred) {
  QELBaseUnknown::FailAllocation(2);  // the queue's state first, then its sender
  auto* q = new QELMainThreadMessageQueue;
  QELBaseUnknown::FailAllocation(0);
  EXPECT_EQ(q->GetSender(), nullptr);
  // The destination defaults to the sender, so when the sender could not be made both are null.
  EXPECT_EQ(q->GetDestination(), nullptr);
  auto* message = new CountingMessage;
  const long live = QELBaseUnknown::LiveAllocations();

  EXPECT_EQ(q->MessageHandler(Hold(message)), QELMsgQContinue);
  EXPECT_EQ(message->RefCount(), 1);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);

  // The same again on the busy path: with no sender there must be no subscription either, and no
  // reference left behind in a deferral.
  QELNotifier::QELAppInt = &_notifier;
  _notifier._busyCount = 1;
  EXPECT_EQ(q->MessageHandler(Hold(message)), QELMsgQContinue);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  EXPECT_EQ(message->RefCount(), 1);

  // The handler owns the batch even when it cannot send it, so it still has to drop the references
  // that MakeBatch took.
  EXPECT_EQ(q->MultipleMessagesHandler(MakeBatch({message})), QELMsgQStop);
  EXPECT_EQ(message->RefCount(), 1);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
  message->Release();
  delete q;
}

// ---------------------------------------------------------------------------
// The disconnection manager's bracket.

enum class Kind { Empty, Plain, KindTestSaysInteraction, Interaction, NamedLikeInteraction };

// Gives a message whose single reference belongs to the caller, who must Release() it, or null for
// Kind::Empty.
QELThrMessage* Make(Kind kind) {
  switch (kind) {
    case Kind::Empty:
      return nullptr;
    case Kind::Plain:
      return new CountingMessage;
    case Kind::KindTestSaysInteraction:
      return new KindMessage("CountingMessage", 1);
    case Kind::Interaction:
      return new QELSysThrMsgTTI(42);
    case Kind::NamedLikeInteraction:
      // The mirror image of KindTestSaysInteraction: it bears the interaction message's class name
      // but denies the kind.
      return new KindMessage(QELSysThrMsgTTI::ClassName(), 0);
  }
  // Reached only with a value outside the enumeration; each named kind has returned above.
  return nullptr;
}

struct BracketCase {
  const char* name;
  Kind kind;
  bool busy;
  bool bracketed;
};

// The bracket follows the kind test and not the class name: a message named CountingMessage that
// answers yes is bracketed, one named like QELSysThrMsgTTI that answers no is not. Being busy
// makes no difference to that, and an empty handle is never bracketed.
const BracketCase kBracketCases[] = {
    {"EmptyHandleSent", Kind::Empty, false, false},
    {"PlainSent", Kind::Plain, false, false},
    {"KindTestSaysInteractionSent", Kind::KindTestSaysInteraction, false, true},
    {"InteractionSent", Kind::Interaction, false, true},
    {"NamedLikeInteractionButKindTestSaysNoSent", Kind::NamedLikeInteraction, false, false},
    {"PlainDeferred", Kind::Plain, true, false},
    {"InteractionDeferred", Kind::Interaction, true, true},
    {"KindTestSaysInteractionDeferred", Kind::KindTestSaysInteraction, true, true},
    {"EmptyHandleDeferred", Kind::Empty, true, false},
};

class BracketTest : public MainThreadQueueTest,
                    public ::testing::WithParamInterface<BracketCase> {};

TEST_P(BracketTest, EnclosesTheSendingOrDeferralOfInteractionMessagesOnly) {
  const BracketCase& c = GetParam();
  CountingManager manager;
  QELDisconnectionManager::Install(&manager);
  QELNotifier::QELAppInt = &_notifier;
  // The notifier is installed in every row, and its count alone decides between sending at once
  // (0) and deferring (1).
  _notifier._busyCount = c.busy ? 1 : 0;
  QELThrMessage* message = Make(c.kind);

  EXPECT_EQ(_queue->MessageHandler(Hold(message)), QELMsgQContinue);

  const int expected = c.bracketed ? 1 : 0;
  EXPECT_EQ(manager.begins, expected);
  EXPECT_EQ(manager.ends, expected);
  // Depth 0 after the call shows that the bracket was closed as well as opened, even when the
  // message was only deferred.
  EXPECT_EQ(manager.Depth(), 0);
  if (c.busy) {
    EXPECT_TRUE(Deliveries().empty());
    EXPECT_EQ(_app->SubscriptionCount(), 2);
    // The other rows never open the bracket, so their two samples are still -1 and say nothing.
    if (c.bracketed) {
      EXPECT_EQ(manager.subscriptionsAtBegin, 0);
      EXPECT_EQ(manager.subscriptionsAtEnd, 2);
    }
    // The deferred delivery comes later, outside any bracket of this call.
    _notifier._busyCount = 0;
    // The manager is taken out before events are processed, so the late delivery runs without it
    // and cannot add to its counters.
    QELDisconnectionManager::Install(nullptr);
    _app->ProcessEvents(0);
    ASSERT_EQ(Deliveries().size(), 1u);
    EXPECT_EQ(Deliveries()[0].message, message);
  } else {
    ASSERT_EQ(Deliveries().size(), 1u);
    EXPECT_EQ(Deliveries()[0].message, message);
    // For a bracketed message the depth is 1 while the destination is being called, so the
    // delivery itself lies inside the bracket; for the others it is 0.
    EXPECT_EQ(Deliveries()[0].managerDepth, expected);
  }
  if (message) message->Release();
}

INSTANTIATE_TEST_SUITE_P(Messages, BracketTest, ::testing::ValuesIn(kBracketCases), CaseName());

TEST_F(MainThreadQueueTest, InteractionMessageWithoutAManagerIsStillSent) {
  QELThrMessage* message = Make(Kind::Interaction);
  _queue->MessageHandler(Hold(message));
  ASSERT_EQ(Deliveries().size(), 1u);
  // The recorder's -1 confirms that no manager was installed, so the message went out with no
  // bracket to open.
  EXPECT_EQ(Deliveries()[0].managerDepth, -1);
  message->Release();
}

// ---------------------------------------------------------------------------
// Batches.

// ---------------------------------------------------------------------------
// The slow-callback warning names the queue whose delivery was slow.

struct SlowDeliveryCase {
  const char* name;
  bool batch;
  const char* thresholdMs;
  int sleepMs;
  int lines;
};

class SlowDeliveryTest : public MainThreadQueueTest,
                         public ::testing::WithParamInterface<SlowDeliveryCase> {};

INSTANTIATE_TEST_SUITE_P(Deliveries, SlowDeliveryTest,
                         ::testing::Values(SlowDeliveryCase{"SinglePast", false, "5", 20, 1},
                                           SlowDeliveryCase{"BatchPast", true, "5", 20, 1},
                                           SlowDeliveryCase{"SingleBelow", false, "60000", 1, 0},
                                           SlowDeliveryCase{"BatchBelow", true, "60000", 1, 0}),
                         CaseName());

TEST_P(SlowDeliveryTest, OneLineForADeliveryPastTheThresholdNoneBelow) {
  const SlowDeliveryCase& c = GetParam();
  DropApplication();  // the threshold is read when the main application is made
  ::setenv("QEL_WARN_SLOW_MS", c.thresholdMs, 1);
  // The variable is set only around this construction, so applications made by later tests do not
  // see it. TearDown disposes of this application in place of the one SetUp made.
  _app = new QELApplication("MainThreadQueueTest");
  ::unsetenv("QEL_WARN_SLOW_MS");
  // A queue of its own, because the warning is matched by name and the fixture's queue was made
  // without one.
  auto* q = new QELMainThreadMessageQueue("slow-queue");
  q->SetDestinationCommand(_destination);
  _destination->onDelivery = [&c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.sleepMs));
  };
  auto* message = new CountingMessage;
  // Capturing starts right before the handler call, so output from the set-up above cannot be
  // counted.
  testing::internal::CaptureStderr();
  if (c.batch)
    q->MultipleMessagesHandler(MakeBatch({message}));
  else
    q->MessageHandler(Hold(message));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "slow main-thread callback: delivery from queue \"slow-queue\" ran ";
  int lines = 0;
  // Counts every occurrence, restarting one character after the last match, so a warning printed
  // twice for one delivery gives 2 and fails. The text ends before the measured time, which varies
  // from run to run.
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1))
    ++lines;
  EXPECT_EQ(lines, c.lines) << err;
  EXPECT_EQ(Deliveries().size(), 1u);
  message->Release();
  delete q;
}

TEST_F(MainThreadQueueTest, BatchIsSentAtOnceWhileBusyAndNeverBracketed) {
  CountingManager manager;
  QELDisconnectionManager::Install(&manager);
  QELNotifier::QELAppInt = &_notifier;
  // With this count a single message would be deferred. A batch goes out at once all the same, and
  // although it contains interaction messages the manager's bracket is never opened.
  _notifier._busyCount = 3;
  std::vector<QELThrMessage*> messages{Make(Kind::Interaction), Make(Kind::Plain),
                                       Make(Kind::KindTestSaysInteraction)};

  EXPECT_EQ(_queue->MultipleMessagesHandler(MakeBatch(messages)), QELMsgQStop);

  ASSERT_EQ(Deliveries().size(), 1u);
  const auto& d = Deliveries()[0];
  EXPECT_EQ(d.className, "QELMsgQMultipleMsgsNotif");
  EXPECT_EQ(d.from, _queue->GetSender());
  EXPECT_EQ(d.queue, _queue);
  EXPECT_EQ(d.batch, messages);
  // A depth of 0 and not -1 shows that the manager was installed during the delivery and simply
  // was not used.
  EXPECT_EQ(d.managerDepth, 0);
  EXPECT_EQ(manager.begins, 0);
  EXPECT_EQ(manager.ends, 0);
  EXPECT_EQ(_app->SubscriptionCount(), 0);
  for (QELThrMessage* m : messages) {
    EXPECT_EQ(m->RefCount(), 1);
    m->Release();
  }
}

TEST_F(MainThreadQueueTest, BatchPolicyHandsTheWaitingMessagesOverAsOneNotification) {
  std::vector<QELThrMessage*> messages{Make(Kind::Plain), Make(Kind::Plain), Make(Kind::Plain)};
  // The queue takes a reference of its own for each message. The test keeps the first one, which
  // is why the count must be back at 1 after the hand-over.
  for (QELThrMessage* m : messages) ASSERT_EQ(_queue->PutMsg(m), 0);
  _queue->SetPolicy(QELMsgQBatch);

  // The result counts messages, not deliveries: three were waiting, so it is 3, although the
  // destination hears of them in one notification that keeps their order.
  EXPECT_EQ(_queue->WaitFromThrMessageQ(-1, 0, QELMsgQStopWhenEmpty), 3);

  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Deliveries()[0].batch, messages);
  EXPECT_EQ(_queue->Count(), 0);
  for (QELThrMessage* m : messages) {
    EXPECT_EQ(m->RefCount(), 1);
    m->Release();
  }
}

TEST_F(MainThreadQueueTest, BatchWhoseNotificationCannotBeMadeIsDroppedWithoutLeaking) {
  std::vector<QELThrMessage*> messages{Make(Kind::Plain), Make(Kind::Plain)};
  // Armed after the messages are made. MakeBatch takes its array from malloc, so the failure is
  // left for the notification.
  QELBaseUnknown::FailAllocation(1);
  EXPECT_EQ(_queue->MultipleMessagesHandler(MakeBatch(messages)), QELMsgQStop);
  QELBaseUnknown::FailAllocation(0);
  EXPECT_TRUE(Deliveries().empty());
  for (QELThrMessage* m : messages) {
    EXPECT_EQ(m->RefCount(), 1);
    m->Release();
  }
}

// ---------------------------------------------------------------------------
// The process's main-thread queue. Nothing else in this program asks for
// it, so the first call here is the first in the process.

// The queue's state used to be made with a throwing new: std::bad_alloc
// escaped from the first request for the main-thread queue.
TEST(MainThreadQueueSingletonDeathTest, QueueThatCannotBeMadeStaysNullForGood) {
  // Run in a process of its own because the outcome of the first request is kept for good; failing
  // here would leave the other tests without a main-thread queue.
  systest::InFreshProcess([] {
    const long before = QELBaseUnknown::LiveAllocations();
    QELBaseUnknown::FailAllocation(1);  // the first counted allocation: the queue's state
    EXPECT_EQ(QELMainThreadMessageQueue::GetMainThreadMessageQueue(), nullptr);
    QELBaseUnknown::FailAllocation(0);
    // Allocation works again, yet the answer is still null: a failed first request is not retried,
    // neither here nor through InstallQELMainThreadMessageQueue().
    EXPECT_EQ(QELMainThreadMessageQueue::GetMainThreadMessageQueue(), nullptr);
    EXPECT_EQ(InstallQELMainThreadMessageQueue(), nullptr);
    QELCleaner::EndTransaction();  // the sender the queue had made
    // The subscription command is made all the same.
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), before + 1);
  });
}

// The commands' names ("MTMsgQSubscriptor", "CommunicationCommand") used to
// be copied with a throwing new: when memory ran out, std::bad_alloc
// escaped from the first request for the main-thread queue.
TEST(MainThreadQueueSingletonDeathTest, RequestWhenMemoryRunsOutGivesNullWithoutThrowing) {
  // This too spoils the first request for the whole process, so it needs a fresh one.
  systest::InFreshProcess([] {
    bool threw = false;
    QELMainThreadMessageQueue* queue = nullptr;
    // Raised only around the call under test, since the test framework itself allocates.
    // FailAllocation picks out one counted allocation, while this flag fails every request to the
    // global operator new.
    gThrowingNew.store(true);
    try {
      queue = QELMainThreadMessageQueue::GetMainThreadMessageQueue();
    } catch (const std::bad_alloc&) {
      // The exception is only noted here, so that the flag is lowered before any expectation runs
      // and allocates.
      threw = true;
    }
    gThrowingNew.store(false);
    EXPECT_FALSE(threw);
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(InstallQELMainThreadMessageQueue(), nullptr);
  });
}

TEST(MainThreadQueueSingleton, IsMadeOnceWithTheSubscriptionCommand) {
  // The figures below hold only if this is the first request in the process: before + 2 once the
  // queue is made, and no further growth when it is asked for again.
  const long before = QELBaseUnknown::LiveAllocations();
  QELMainThreadMessageQueue* queue = QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  ASSERT_NE(queue, nullptr);
  // Its sender and the main-thread subscription command.
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), before + 2);
  EXPECT_EQ(QELMainThreadMessageQueue::GetMainThreadMessageQueue(), queue);
  EXPECT_EQ(InstallQELMainThreadMessageQueue(), queue);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), before + 2);
  ASSERT_NE(queue->GetSender(), nullptr);
  EXPECT_STREQ(queue->GetSender()->GetName(), "CommunicationCommand");
  EXPECT_EQ(queue->GetDestination(), queue->GetSender());
  EXPECT_EQ(queue->GetName(), nullptr);

  // It does not react from the main loop until a client asks.
  QELApplication app("MainThreadQueueSingleton");
  auto* message = new CountingMessage;
  ASSERT_EQ(queue->PutMsg(message), 0);
  app.ProcessEvents(0);
  // The message is still waiting after the event pass, so nothing has taken it from the queue.
  EXPECT_EQ(queue->Count(), 1);
  queue->GetFirstMessage();  // the handle it gives drops the queue's reference
  message->Release();
  // An absolute count, not one compared with a baseline: no counted message may be alive anywhere
  // in the process, including any left by earlier tests.
  EXPECT_EQ(CountingMessage::live.load(), 0);
}

}  // namespace
