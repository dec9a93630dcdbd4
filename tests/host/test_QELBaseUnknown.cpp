/*
 * Exercises the object base: injected allocation failures, the count of live objects, meta-classes
 * looked up by name, and the block pools behind allocation. The failure switch and the counters
 * are shared by the whole process, so tests compare counts with a value read beforehand, and an
 * armed switch must fire or be turned off before a test ends. Meta-classes outlast the request
 * that made them, which is why the tests register names of their own. The pool tests at the end
 * count blocks taken and then measure resident memory around a large burst.
 */
#include "QELBaseUnknown.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELBaseUnknownTestSupport.h"
#include "QELCommand.h"
#include "QELSanitizers.h"
#include "QELThrMessageQueue.h"
#include "QELUtilities.h"

namespace {

using objecttest::kBurst;
using objecttest::Payload;
using objecttest::Probe;

// The allocation failure switch, for several settings: which of the next
// four counted allocations fail. They alternate between a class-level
// allocation and the state of a thread message queue, which the switch
// counts alike.
struct FailCase {
  const char* name;
  // Counts from 1 for the next counted allocation; 0 turns the switch off.
  int nth;
  // Indexes 0 and 2 are probes, 1 and 3 are queues.
  std::vector<bool> fails;
};

// Also supplies the test name through PrintToStringParamName, so the names must be unique and
// valid in a test name.
void PrintTo(const FailCase& c, std::ostream* out) {
  *out << c.name;
}

class HostAllocationFailureTest : public ::testing::TestWithParam<FailCase> {
 protected:
  // Disarms the switch even when a test stops early, so that a failure still pending cannot hit a
  // later test.
  ~HostAllocationFailureTest() override { QELBaseUnknown::FailAllocation(0); }
};

INSTANTIATE_TEST_SUITE_P(Settings, HostAllocationFailureTest,
                         ::testing::Values(FailCase{"Off", 0, {false, false, false, false}},
                                           FailCase{"Next", 1, {true, false, false, false}},
                                           FailCase{"Second", 2, {false, true, false, false}},
                                           FailCase{"Third", 3, {false, false, true, false}},
                                           FailCase{"Fourth", 4, {false, false, false, true}}),
                         ::testing::PrintToStringParamName());

// With "Third", the first probe and both queues succeed and the second probe comes back null. One
// probe is then made, so the constructor count and the rise in live allocations are both 1.
TEST_P(HostAllocationFailureTest, OnlyTheNthCountedAllocationFails) {
  const FailCase& c = GetParam();
  // A static counter, which still holds what earlier tests constructed.
  Probe::constructed = 0;
  const long live = QELBaseUnknown::LiveAllocations();
  QELBaseUnknown::FailAllocation(c.nth);
  std::vector<Probe*> made;
  // The expected positions hold only because the vectors' own growth is not counted by the switch.
  std::vector<std::unique_ptr<QELThrMessageQueue>> queues;
  for (std::size_t i = 0; i < c.fails.size(); ++i) {
    if (i % 2 == 0) {
      // Failure is reported as a null pointer and not as an exception, hence the test before the
      // probe is kept.
      Probe* probe = new Probe;
      EXPECT_EQ(probe == nullptr, c.fails[i]) << "allocation " << i + 1 << ", a probe";
      if (probe) made.push_back(probe);
    } else {
      // The queue object itself is made either way; a failed allocation of its state shows only in
      // Usable().
      queues.push_back(std::make_unique<QELThrMessageQueue>());
      EXPECT_EQ(!queues.back()->Usable(), c.fails[i]) << "allocation " << i + 1 << ", a queue";
    }
  }
  // A failed class-level allocation runs no constructor and counts nothing live.
  EXPECT_EQ(Probe::constructed, static_cast<int>(made.size()));
  // The queues are still alive here but do not appear in this count, although the switch counts
  // their state.
  EXPECT_EQ(QELBaseUnknown::LiveAllocations() - live, static_cast<long>(made.size()));
  for (Probe* probe : made) delete probe;
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
}

// Setting 0 cancels a failure that is armed but has not yet fired.
TEST(HostAllocationTest, SwitchTurnedOffBeforeItFires) {
  QELBaseUnknown::FailAllocation(1);
  QELBaseUnknown::FailAllocation(0);
  Probe* probe = new Probe;
  EXPECT_NE(probe, nullptr);
  delete probe;
}

TEST(HostAllocationTest, CommandsAndNotificationsFailToo) {
  // Made before the switch is armed, so that nothing in its construction can use up the failure.
  QELString name("host-failing");
  QELBaseUnknown::FailAllocation(1);
  EXPECT_EQ(new QELCommand(nullptr, &name), nullptr);
  // Armed again because firing for the command has switched it off.
  QELBaseUnknown::FailAllocation(1);
  EXPECT_EQ(new QELNotification(1), nullptr);

  // Switched off by firing: the next ones succeed.
  const long live = QELBaseUnknown::LiveAllocations();
  QELCommand* command = new QELCommand(nullptr, &name);
  ASSERT_NE(command, nullptr);
  QELNotification* notification = new QELNotification(2);
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(QELBaseUnknown::LiveAllocations() - live, 2);
  // The two objects end differently: the notification by giving up its reference, the command by
  // being handed to the cleaner. The count can return to its start only after EndTransaction.
  notification->Release();
  QELCleaner::DeleteOnTransactionEnd(command);
  QELCleaner::EndTransaction();
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
}

// ---------------------------------------------------------------------------
// Meta-classes.

TEST(HostMetaClassTest, FirstRequestMakesItLaterOnesGiveItBack) {
  QELMetaClass* meta = fct_RetrieveMetaObject("HostMetaFirst", 2, nullptr, "0", "HostFw", 24);
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(meta->ClassName(), "HostMetaFirst");
  EXPECT_EQ(meta->Kind(), 2);
  EXPECT_EQ(meta->Parent(), nullptr);
  EXPECT_EQ(meta->InstanceSize(), 24u);
  EXPECT_STREQ(meta->FrameworkName(), "HostFw");
  EXPECT_GT(meta->Serial(), 0);

  // Same name from another buffer, other arguments: the same, unchanged.
  const std::string again = "HostMetaFirst";
  // Serves as a non-null parent for the repeated request, so that a parent wrongly overwritten
  // would show.
  QELMetaClass* other = fct_RetrieveMetaObject("HostMetaOther", 1, nullptr, "0", "HostFw", 8);
  EXPECT_EQ(fct_RetrieveMetaObject(again.c_str(), 5, other, "0", "ElseFw", 99), meta);
  EXPECT_EQ(meta->Kind(), 2);
  EXPECT_EQ(meta->Parent(), nullptr);
  EXPECT_EQ(meta->InstanceSize(), 24u);
  EXPECT_STREQ(meta->FrameworkName(), "HostFw");
  EXPECT_NE(other, meta);
  EXPECT_FALSE(other->ClassId() == meta->ClassId()) << "two classes share an identifier";
}

TEST(HostMetaClassTest, KindTestFollowsTheParentChain) {
  // Built from the root down, since each request needs its parent's pointer. The serial numbers
  // must rise in the same order.
  QELMetaClass* root = fct_RetrieveMetaObject("HostMetaRoot", 1, nullptr, "0", "HostFw", 8);
  QELMetaClass* middle = fct_RetrieveMetaObject("HostMetaMiddle", 1, root, "0", "HostFw", 16);
  QELMetaClass* leaf = fct_RetrieveMetaObject("HostMetaLeaf", 1, middle, "0", "HostFw", 24);
  EXPECT_EQ(leaf->Parent(), middle);
  EXPECT_EQ(middle->Parent(), root);
  EXPECT_LT(root->Serial(), middle->Serial());
  EXPECT_LT(middle->Serial(), leaf->Serial());

  // Names given as other copies of the text.
  for (const char* name : {"HostMetaLeaf", "HostMetaMiddle", "HostMetaRoot"})
    EXPECT_NE(leaf->IsAKindOf(std::string(name).c_str()), 0) << name;
  // This name need not be registered: it is absent from the leaf's chain either way, so the test
  // also holds when run alone.
  EXPECT_EQ(leaf->IsAKindOf("HostMetaFirst"), 0);
  EXPECT_EQ(leaf->IsAKindOf("HostMeta"), 0) << "a prefix is not a name";
  EXPECT_EQ(root->IsAKindOf("HostMetaLeaf"), 0) << "a parent is not a kind of its child";
  EXPECT_NE(middle->IsAKindOf("HostMetaRoot"), 0);
  EXPECT_EQ(middle->IsAKindOf("HostMetaLeaf"), 0);
}

TEST(HostMetaClassTest, FrameworkClassesAreRegisteredUnderTheirNames) {
  const QELMetaClass* base = QELBaseUnknown::MetaObject();
  const QELMetaClass* command = QELCommand::MetaObject();
  const QELMetaClass* notification = QELNotification::MetaObject();
  ASSERT_NE(base, nullptr);
  ASSERT_NE(command, nullptr);
  ASSERT_NE(notification, nullptr);
  EXPECT_STREQ(base->ClassName(), QELBaseUnknown::ClassName());
  EXPECT_STREQ(command->ClassName(), QELCommand::ClassName());
  EXPECT_STREQ(notification->ClassName(), QELNotification::ClassName());
  // The class already has its meta-class by now, so the zero kind, null parent and zero size given
  // here are not used.
  EXPECT_EQ(fct_RetrieveMetaObject("QELCommand", 0, nullptr, "0", nullptr, 0), command);
  EXPECT_NE(command->IsAKindOf("QELBaseUnknown"), 0);
  EXPECT_NE(notification->IsAKindOf("QELBaseUnknown"), 0);
  EXPECT_EQ(command->IsAKindOf("QELNotification"), 0);
  EXPECT_EQ(base->IsAKindOf("QELCommand"), 0);
}

TEST(HostMetaClassTest, ObjectsAnswerThroughTheirMetaClass) {
  QELString name("host-meta-object");
  QELCommand* command = new QELCommand(nullptr, &name);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->GetMetaObject(), QELCommand::MetaObject());
  EXPECT_STREQ(command->IsA(), "QELCommand");
  EXPECT_NE(command->IsAKindOf("QELCommand"), 0);
  // The temporary string puts the name at another address, so a comparison of pointers instead of
  // text would fail. It lives until the call has returned.
  EXPECT_NE(command->IsAKindOf(std::string("QELBaseUnknown").c_str()), 0);
  EXPECT_EQ(command->IsAKindOf("QELNotification"), 0);

  QELNotification* notification = new QELNotification(3);
  ASSERT_NE(notification, nullptr);
  EXPECT_EQ(notification->GetMetaObject(), QELNotification::MetaObject());
  EXPECT_STREQ(notification->IsA(), "QELNotification");
  EXPECT_NE(notification->IsAKindOf("QELBaseUnknown"), 0);
  EXPECT_EQ(notification->IsAKindOf("QELCommand"), 0);
  notification->Release();

  QELCleaner::DeleteOnTransactionEnd(command);
  QELCleaner::EndTransaction();
}

// The count of pool takes, for each way of taking a block: it counts the
// blocks of the pools' size classes, on this thread or another, ended or
// not, and leaves those too big for a class to malloc's count.
struct TakeCase {
  const char* name;
  std::function<void()> take;  // takes and gives back blocks
  // The expected rise in the count of takes, not of blocks still held.
  std::uint64_t counted;
};

void PrintTo(const TakeCase& c, std::ostream* out) {
  *out << c.name;
}

// Frees each block before taking the next, so the pool may hand out the same one again; three
// rounds still count as three takes. The free must be given the same size as the allocation.
void TakeAndFree(std::size_t size, int blocks) {
  for (int i = 0; i < blocks; ++i) QELPoolFree(QELPoolAllocate(size), size);
}

class HostPoolTakesTest : public ::testing::TestWithParam<TakeCase> {};

// The thread case joins before returning, so its seven takes are read after the thread has ended.
// The last case asks for 1 << 20 = 1048576 bytes twice, which no size class holds, and so expects
// 0.
INSTANTIATE_TEST_SUITE_P(
    Ways, HostPoolTakesTest,
    ::testing::Values(TakeCase{"PoolAllocate", [] { TakeAndFree(64, 3); }, 3},
                      TakeCase{"ClassLevelNew",
                               [] {
                                 for (int i = 0; i < 5; ++i) delete new Payload;
                               },
                               5},
                      TakeCase{"OnAThreadThatEnded",
                               [] { std::thread([] { TakeAndFree(32, 7); }).join(); }, 7},
                      TakeCase{"TooBigForAClass", [] { TakeAndFree(std::size_t{1} << 20, 2); }, 0}),
    ::testing::PrintToStringParamName());

TEST_P(HostPoolTakesTest, CountsEveryBlockOfASizeClass) {
  // Takes made earlier in the process are subtracted, which leaves only those of the case.
  const std::uint64_t before = QELPoolTakes();
  GetParam().take();
  EXPECT_EQ(QELPoolTakes() - before, GetParam().counted);
}

// The first two fields of statm are the total and the resident size in pages: 1000 resident pages
// of 4096 bytes give 4096000. If the file cannot be read, the result is 0.
long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Once a burst is freed, the pools give its memory back rather than keep
// it for ever; only a reserve stays. (Under the address sanitizer each
// object is a heap chunk of its own, which its quarantine holds on to.)
TEST(HostAllocationTest, DrainedBurstGivesItsMemoryBack) {
  if (QEL_UNDER_ASAN) GTEST_SKIP() << "objects are heap chunks under the address sanitizer";
  std::vector<Payload*> burst;
  // Keeps the vector from moving to larger buffers during the burst, which would disturb the
  // measurement.
  burst.reserve(kBurst);
  const long before = ResidentBytes();
  for (int i = 0; i < kBurst; ++i) burst.push_back(new Payload);
  const long queued = ResidentBytes();
  for (Payload* payload : burst) delete payload;
  const long drained = ResidentBytes();
  // Guards the check below: unless the burst visibly raised resident memory, a low figure
  // afterwards would prove nothing.
  ASSERT_GT(queued - before, kBurst * static_cast<long>(sizeof(Payload)) / 2);
  // Half leaves room for the pools' reserve and for the vector's buffer, which is still allocated.
  // If the burst added 40 MB, less than 20 MB of it may remain.
  EXPECT_LT(drained - before, (queued - before) / 2);
}

}  // namespace
