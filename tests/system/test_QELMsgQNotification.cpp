// Tests of the notifications that carry thread messages from a main-thread
// queue: their references to the messages, and their meta-classes.
#include "QELMsgQNotification.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "SystemTestSupport.h"

namespace {

using systest::CaseName;
using systest::Hold;

// A message that records every Release, so that a test sees which
// references a notification drops and in what order.
class CountedMessage : public QELThrMessage {
 public:
  explicit CountedMessage(int id) : _id(id) {}
  const char* GetClassName() const override { return "CountedMessage"; }
  // The hook runs before the base class drops the reference: after the last Release the object may
  // be gone, and Id() could no longer be read.
  int Release() override {
    if (onRelease) onRelease(this);
    return QELThrMessage::Release();
  }
  int Id() const { return _id; }

  // Called before each Release, with the message released.
  static inline void (*onRelease)(CountedMessage*) = nullptr;

 protected:
  // Protected, so that a test can neither delete a message nor put one on the stack; Release is
  // the only way to end it.
  ~CountedMessage() override = default;

 private:
  int _id;
};

// ---------------------------------------------------------------------------
// Meta-classes.

// Registration order must be seen before any other meta operation of these
// classes runs in the process, so this test comes first and uses ClassId.
TEST(MsgQNotificationMeta, ClassIdOfTheSingleMessageClassRegistersItsParentFirst) {
  const GUID& id = QELMsgQSingleMsgNotif::ClassId();
  const QELMetaClass* single = QELMsgQSingleMsgNotif::MetaObject();
  const QELMetaClass* base = QELMsgQNotification::MetaObject();
  ASSERT_NE(single, nullptr);
  ASSERT_NE(base, nullptr);
  // This compares addresses: the class and its meta-object must hand out the same GUID object, not
  // two equal ones.
  EXPECT_EQ(&id, &single->ClassId());
  EXPECT_EQ(single->Parent(), base);
  EXPECT_LT(base->Serial(), single->Serial());
  EXPECT_LT(QELNotification::MetaObject()->Serial(), base->Serial());

  // Asking again must give the same objects and leave the serial as it was, which shows that a
  // class registers once.
  const int serial = single->Serial();
  EXPECT_EQ(&QELMsgQSingleMsgNotif::ClassId(), &id);
  EXPECT_EQ(QELMsgQSingleMsgNotif::MetaObject(), single);
  EXPECT_EQ(single->Serial(), serial);
}

// One row for each class under test. Static members are held as plain function pointers, so that
// the same test bodies run on every row.
struct MetaCase {
  const char* name;
  const char* parentName;
  std::size_t instanceSize;
  QELMetaClass* (*metaObject)();
  const char* (*className)();
  const GUID& (*classId)();
  QELBaseUnknown* (*createItself)();
  QELMsgQNotification* (*make)();
};

// The derived rows spell out the return type of their lambdas: without it they would return the
// derived pointer, and such a lambda does not convert to the type of `make`. The first row already
// returns the base pointer.
const MetaCase kMetaCases[] = {
    {"QELMsgQNotification", "QELNotification", sizeof(QELMsgQNotification),
     &QELMsgQNotification::MetaObject, &QELMsgQNotification::ClassName,
     &QELMsgQNotification::ClassId, &QELMsgQNotification::CreateItself,
     [] { return new QELMsgQNotification(nullptr); }},
    {"QELMsgQSingleMsgNotif", "QELMsgQNotification", sizeof(QELMsgQSingleMsgNotif),
     &QELMsgQSingleMsgNotif::MetaObject, &QELMsgQSingleMsgNotif::ClassName,
     &QELMsgQSingleMsgNotif::ClassId, &QELMsgQSingleMsgNotif::CreateItself,
     []() -> QELMsgQNotification* { return new QELMsgQSingleMsgNotif(nullptr, {}); }},
    {"QELMsgQMultipleMsgsNotif", "QELMsgQNotification", sizeof(QELMsgQMultipleMsgsNotif),
     &QELMsgQMultipleMsgsNotif::MetaObject, &QELMsgQMultipleMsgsNotif::ClassName,
     &QELMsgQMultipleMsgsNotif::ClassId, &QELMsgQMultipleMsgsNotif::CreateItself,
     []() -> QELMsgQNotification* { return new QELMsgQMultipleMsgsNotif(nullptr, nullptr); }},
};

class MsgQNotificationMetaTest : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MsgQNotificationMetaTest, DescribesItsClass) {
  const MetaCase& c = GetParam();
  const QELMetaClass* meta = c.metaObject();
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->ClassName(), c.name);
  ASSERT_NE(meta->Parent(), nullptr);
  EXPECT_STREQ(meta->Parent()->ClassName(), c.parentName);
  EXPECT_EQ(meta->Kind(), 1);
  EXPECT_STREQ(meta->FrameworkName(), "System");
  EXPECT_EQ(meta->InstanceSize(), c.instanceSize);
  // Two char pointers in EXPECT_EQ are compared as addresses, so this asks for the very same
  // string, where EXPECT_STREQ above asks only for equal text.
  EXPECT_EQ(c.className(), meta->ClassName());
  EXPECT_EQ(&c.classId(), &meta->ClassId());
  // The meta-class makes no instance of these classes, so the tests build theirs through `make`.
  EXPECT_EQ(c.createItself(), nullptr);
}

TEST_P(MsgQNotificationMetaTest, InstanceAnswersThroughItsOwnMetaClass) {
  const MetaCase& c = GetParam();
  QELMsgQNotification* n = c.make();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->GetMetaObject(), c.metaObject());
  EXPECT_EQ(n->IsA(), c.className());  // one interned pointer, not a copy
  EXPECT_STREQ(n->IsA(), c.name);
  EXPECT_NE(n->IsAKindOf(c.name), 0);
  // For the row of the base class this asks the same as the line above; for the other two it
  // climbs one step to the parent.
  EXPECT_NE(n->IsAKindOf("QELMsgQNotification"), 0);
  EXPECT_NE(n->IsAKindOf("QELNotification"), 0);
  EXPECT_EQ(n->IsAKindOf("QELCommand"), 0);
  // A null name must be answered with 0, not dereferenced.
  EXPECT_EQ(n->IsAKindOf(nullptr), 0);
  // Through the base class pointer, the most derived class still answers.
  const QELNotification* asNotification = n;
  EXPECT_STREQ(asNotification->IsA(), c.name);
  EXPECT_EQ(n->Value(), -1);
  n->Release();
}

INSTANTIATE_TEST_SUITE_P(AllClasses, MsgQNotificationMetaTest, ::testing::ValuesIn(kMetaCases),
                         CaseName());

// Kinship runs upward only: a sibling is no kind of its sibling, nor the base a kind of a derived
// class.
TEST(MsgQNotificationMeta, SiblingClassesAreNotKindsOfEachOther) {
  auto* single = new QELMsgQSingleMsgNotif(nullptr, {});
  auto* multiple = new QELMsgQMultipleMsgsNotif(nullptr, nullptr);
  auto* base = new QELMsgQNotification(nullptr);
  EXPECT_EQ(multiple->IsAKindOf("QELMsgQSingleMsgNotif"), 0);
  EXPECT_EQ(single->IsAKindOf("QELMsgQMultipleMsgsNotif"), 0);
  EXPECT_EQ(base->IsAKindOf("QELMsgQSingleMsgNotif"), 0);
  single->Release();
  multiple->Release();
  base->Release();
}

// ---------------------------------------------------------------------------
// Single-message notification.

class SingleMsgNotifTest : public ::testing::Test {
 protected:
  void SetUp() override { _queue = new QELThrMessageQueue(nullptr); }
  // The tests release their notifications before they return, so the queue outlives each
  // notification that points to it.
  void TearDown() override { delete _queue; }
  QELThrMessageQueue* _queue = nullptr;
};

TEST_F(SingleMsgNotifTest, HoldsOneReferenceUntilReleased) {
  auto* message = new CountedMessage(1);
  auto* n = new QELMsgQSingleMsgNotif(_queue, Hold(message));
  EXPECT_EQ(n->_queue, _queue);
  EXPECT_EQ(n->_message.GetPointer(), message);
  // One reference is the test's own from `new`, the other is the one in `_message`. The temporary
  // handle from Hold is gone by the end of its statement and must not leave a third.
  EXPECT_EQ(message->RefCount(), 2);
  n->Release();
  EXPECT_EQ(message->RefCount(), 1);
  message->Release();
}

TEST_F(SingleMsgNotifTest, EmptyHandleStaysEmpty) {
  auto* n = new QELMsgQSingleMsgNotif(_queue, QELThrMessage_var());
  EXPECT_EQ(n->_message.GetPointer(), nullptr);
  EXPECT_EQ(n->_queue, _queue);
  n->Release();
}

TEST_F(SingleMsgNotifTest, CopyAndAssignmentMoveTheReferences) {
  auto* first = new CountedMessage(1);
  auto* second = new CountedMessage(2);
  auto* a = new QELMsgQSingleMsgNotif(_queue, Hold(first));
  auto* b = new QELMsgQSingleMsgNotif(*a);
  EXPECT_EQ(b->_message.GetPointer(), first);
  EXPECT_EQ(b->_queue, _queue);
  // The test, `a` and `b` hold one reference each.
  EXPECT_EQ(first->RefCount(), 3);

  // `c` starts with another message and no queue, so that the assignment has to replace both. It
  // must drop `second` from 2 to 1 and raise `first` from 3 to 4.
  auto* c = new QELMsgQSingleMsgNotif(nullptr, Hold(second));
  EXPECT_EQ(&(*c = *a), c);
  EXPECT_EQ(c->_message.GetPointer(), first);
  EXPECT_EQ(c->_queue, _queue);
  EXPECT_EQ(first->RefCount(), 4);
  EXPECT_EQ(second->RefCount(), 1);

  a->Release();
  b->Release();
  c->Release();
  EXPECT_EQ(first->RefCount(), 1);
  first->Release();
  second->Release();
}

TEST_F(SingleMsgNotifTest, BaseCopyKeepsTheQueue) {
  auto* a = new QELMsgQNotification(_queue);
  auto* b = new QELMsgQNotification(*a);
  // The null queue makes the assignment visible: `c` can only get `_queue` from `a`.
  auto* c = new QELMsgQNotification(nullptr);
  EXPECT_EQ(b->_queue, _queue);
  EXPECT_EQ(&(*c = *a), c);
  EXPECT_EQ(c->_queue, _queue);
  EXPECT_EQ(c->Value(), -1);
  a->Release();
  b->Release();
  c->Release();
}

// ---------------------------------------------------------------------------
// Multiple-message notification.

// What the notification's destructor did, seen from the messages. Message
// `i` sits at index `i` of `array`; the entries before it must already be
// cleared when it is released.
struct ReleaseLog {
  std::vector<int> order;
  QELThrMessage** array = nullptr;  // null: not watching
  // Starts true and is only ever cleared, so a batch without messages passes.
  bool earlierEntriesCleared = true;
};
// `onRelease` is a plain function pointer and cannot carry a fixture with it, so the hook finds
// the running test's log here.
ReleaseLog* gLog = nullptr;

void LogRelease(CountedMessage* message) {
  // Without an array nothing is logged. This also keeps the hook from reading an array that the
  // notification has already freed.
  if (!gLog || !gLog->array) return;
  gLog->order.push_back(message->Id());
  // The id doubles as the index: message 2 checks entries 0 and 1, message 0 checks none.
  for (int i = 0; i < message->Id(); ++i)
    if (gLog->array[i] != nullptr) gLog->earlierEntriesCleared = false;
}

struct BatchCase {
  const char* name;
  int count;
};

class MultipleMsgsNotifTest : public ::testing::TestWithParam<BatchCase> {
 protected:
  void SetUp() override {
    gLog = &_log;
    CountedMessage::onRelease = &LogRelease;
  }
  void TearDown() override {
    // The hook goes first, then the log it writes to, which ends with the fixture.
    CountedMessage::onRelease = nullptr;
    gLog = nullptr;
  }
  ReleaseLog _log;
};

TEST_P(MultipleMsgsNotifTest, ReleasesEachMessageOnceInArrayOrder) {
  const int count = GetParam().count;
  std::vector<CountedMessage*> messages;
  // The notification takes the array over and frees it, hence malloc and not a vector. The extra
  // slot is for the terminator: with a count of 0 the array is that slot alone.
  auto** array = static_cast<QELThrMessage**>(std::malloc((count + 1) * sizeof(QELThrMessage*)));
  ASSERT_NE(array, nullptr);
  for (int i = 0; i < count; ++i) {
    messages.push_back(new CountedMessage(i));
    // The count is now 2. The test's own reference keeps the message alive, so that its count can
    // still be read after the notification is gone.
    messages.back()->AddRef();  // the array's reference
    array[i] = messages.back();
  }
  array[count] = nullptr;
  _log.array = array;

  auto* queue = new QELThrMessageQueue(nullptr);
  auto* n = new QELMsgQMultipleMsgsNotif(queue, array);
  EXPECT_EQ(n->_messages, array);  // taken over, not copied
  EXPECT_EQ(n->_queue, queue);
  // Taking over the array must not release a message.
  EXPECT_TRUE(_log.order.empty());
  n->Release();  // frees the array: ASan tells if it did not

  std::vector<int> expected;
  for (int i = 0; i < count; ++i) expected.push_back(i);
  EXPECT_EQ(_log.order, expected);
  EXPECT_TRUE(_log.earlierEntriesCleared);
  // Stop watching before the releases below: the array is freed by now, and LogRelease would read
  // it.
  _log.array = nullptr;
  for (CountedMessage* m : messages) {
    // Down from 2 to 1: the notification dropped the array's reference and left the test's.
    EXPECT_EQ(m->RefCount(), 1);
    m->Release();
  }
  delete queue;
}

INSTANTIATE_TEST_SUITE_P(Sizes, MultipleMsgsNotifTest,
                         ::testing::Values(BatchCase{"OnlyTheTerminator", 0},
                                           BatchCase{"OneMessage", 1},
                                           BatchCase{"ThreeMessages", 3}),
                         CaseName());

// A null-terminated malloc array of `messages`, each with a reference of
// the array's own.
QELThrMessage** MakeArray(const std::vector<CountedMessage*>& messages) {
  auto** array =
      static_cast<QELThrMessage**>(std::malloc((messages.size() + 1) * sizeof(QELThrMessage*)));
  // GoogleTest's ASSERT macros work only in functions returning void, so a failed allocation ends
  // the process here.
  if (!array) std::abort();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    messages[i]->AddRef();
    array[i] = messages[i];
  }
  array[messages.size()] = nullptr;
  return array;
}

// Copies used to free the shared array once each: a double free, and each
// message released once per copy.
TEST(MultipleMsgsNotif, CopiesShareTheArrayAndTheLastToGoReleasesItOnce) {
  const std::vector<CountedMessage*> shared{new CountedMessage(0), new CountedMessage(1)};
  const std::vector<CountedMessage*> own{new CountedMessage(2)};
  QELThrMessage** array = MakeArray(shared);
  // The copies share one array, and the array holds one reference to each message. The count of a
  // shared message therefore stays at 2, the test's and the array's, however many copies there
  // are.
  auto* original = new QELMsgQMultipleMsgsNotif(nullptr, array);
  auto* copy = new QELMsgQMultipleMsgsNotif(*original);
  auto* assigned = new QELMsgQMultipleMsgsNotif(nullptr, MakeArray(own));
  EXPECT_EQ(&(*assigned = *copy), assigned);
  EXPECT_EQ(own[0]->RefCount(), 1) << "the array it held before is released";
  // Self-assignment must not let go of the array it is about to keep; the pointer and the counts
  // checked below would show it.
  EXPECT_EQ(&(*assigned = *assigned), assigned);
  EXPECT_EQ(copy->_messages, array);
  EXPECT_EQ(assigned->_messages, array);

  // The original goes first, so the copies have to do without the object they came from.
  original->Release();
  copy->Release();
  for (CountedMessage* m : shared) EXPECT_EQ(m->RefCount(), 2) << "released before the last copy";
  assigned->Release();
  for (CountedMessage* m : shared) EXPECT_EQ(m->RefCount(), 1);
  for (CountedMessage* m : shared) m->Release();
  own[0]->Release();
}

// No array at all, unlike the batch of size 0 above, whose array exists and holds just the
// terminator.
TEST(MultipleMsgsNotif, NullArrayReleasesNothing) {
  auto* n = new QELMsgQMultipleMsgsNotif(nullptr, nullptr);
  EXPECT_EQ(n->_messages, nullptr);
  n->Release();
}

}  // namespace
