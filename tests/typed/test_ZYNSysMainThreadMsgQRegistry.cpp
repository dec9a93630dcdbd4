#include "ZYNSysMainThreadMsgQ.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "TypedQueueTestSupport.h"

namespace {

using namespace typedqueue;

// A registration made before the call under test: which callback, which name.
struct Registration {
  char callback;  // 'A' or 'B'
  const char* name;
};

enum class Op { Register, Unregister };

struct RegistryCase {
  const char* name;
  std::vector<Registration> before;
  Op op;
  char callback;  // 'A', 'B', or 0 for a null pointer
  const char* typeName;
  HRESULT expected;
  int entriesAfter;
  int countDelta;  // the change of the passed callback's count across the call
};

void PrintTo(const RegistryCase& c, std::ostream* os) {
  *os << c.name;
}

// A second copy of "Alpha" at another address.
char gAlphaCopy[] = "Alpha";

class RegistryResults : public TypedQueueTest, public testing::WithParamInterface<RegistryCase> {
 protected:
  CallbackPtr Pick(char which) {
    return which == 'A' ? CallbackPtr(_a) : which == 'B' ? CallbackPtr(_b) : CallbackPtr();
  }
  ZYNSysSharedPtr<ProbeCallback> _a = MakeProbe();
  ZYNSysSharedPtr<ProbeCallback> _b = MakeProbe();
};

// Every call drops the reference that it was given: the callback's count
// afterwards is what it was before, plus or minus the entry that now holds
// it or no longer does; the other callback's count does not move.
TEST_P(RegistryResults, ResultEntriesAndReferenceCounts) {
  const RegistryCase& c = GetParam();
  for (const Registration& r : c.before)
    ASSERT_EQ(_queue->RegisterCB(Pick(r.callback), r.name), S_OK);
  const int countABefore = _a->RefCount();
  const int countBBefore = _b->RefCount();

  const HRESULT result = c.op == Op::Register ? _queue->RegisterCB(Pick(c.callback), c.typeName)
                                              : _queue->UnregisterCB(Pick(c.callback), c.typeName);

  EXPECT_EQ(result, c.expected);
  EXPECT_EQ(Access::RegistrySize(_queue), c.entriesAfter);
  EXPECT_EQ(_a->RefCount(), countABefore + (c.callback == 'A' ? c.countDelta : 0));
  EXPECT_EQ(_b->RefCount(), countBBefore + (c.callback == 'B' ? c.countDelta : 0));

  // Teardown drops every entry's reference.
  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  EXPECT_EQ(_a->RefCount(), 1);
  EXPECT_EQ(_b->RefCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryResults,
    testing::Values(
        RegistryCase{"RegisterNew", {}, Op::Register, 'A', "Alpha", S_OK, 1, +1},
        RegistryCase{"RegisterTwiceUnderOneName",
                     {{'A', "Alpha"}},
                     Op::Register,
                     'A',
                     "Alpha",
                     S_FALSE,
                     1,
                     0},
        RegistryCase{"RegisterTwiceUnderAnEqualNameElsewhere",
                     {{'A', "Alpha"}},
                     Op::Register,
                     'A',
                     gAlphaCopy,
                     S_FALSE,
                     1,
                     0},
        RegistryCase{
            "RegisterUnderASecondName", {{'A', "Alpha"}}, Op::Register, 'A', "Beta", S_OK, 2, +1},
        RegistryCase{"RegisterASecondCallbackUnderTheName",
                     {{'A', "Alpha"}},
                     Op::Register,
                     'B',
                     "Alpha",
                     S_OK,
                     2,
                     +1},
        RegistryCase{
            "RegisterNullCallback", {{'A', "Alpha"}}, Op::Register, 0, "Alpha", E_FAIL, 1, 0},
        RegistryCase{"RegisterNullName", {}, Op::Register, 'A', nullptr, E_FAIL, 0, 0},
        RegistryCase{
            "UnregisterRegistered", {{'A', "Alpha"}}, Op::Unregister, 'A', "Alpha", S_OK, 0, -1},
        RegistryCase{"UnregisterUnderAnEqualNameElsewhere",
                     {{'A', "Alpha"}},
                     Op::Unregister,
                     'A',
                     gAlphaCopy,
                     S_OK,
                     0,
                     -1},
        RegistryCase{"UnregisterOneOfTwoNames",
                     {{'A', "Alpha"}, {'A', "Beta"}},
                     Op::Unregister,
                     'A',
                     "Beta",
                     S_OK,
                     1,
                     -1},
        RegistryCase{"UnregisterUnderAnotherName",
                     {{'A', "Alpha"}},
                     Op::Unregister,
                     'A',
                     "Beta",
                     E_FAIL,
                     1,
                     0},
        RegistryCase{"UnregisterAnotherCallback",
                     {{'A', "Alpha"}},
                     Op::Unregister,
                     'B',
                     "Alpha",
                     E_FAIL,
                     1,
                     0},
        RegistryCase{"UnregisterNeverRegistered", {}, Op::Unregister, 'A', "Alpha", E_FAIL, 0, 0},
        RegistryCase{
            "UnregisterNullCallback", {{'A', "Alpha"}}, Op::Unregister, 0, "Alpha", E_FAIL, 1, 0},
        RegistryCase{
            "UnregisterNullName", {{'A', "Alpha"}}, Op::Unregister, 'A', nullptr, E_FAIL, 1, 0}),
    [](const testing::TestParamInfo<RegistryCase>& tpi) { return tpi.param.name; });

class RegistryTest : public TypedQueueTest {
 protected:
  // A distinct name for each registration.
  static std::string NameOf(int i) { return "Registry.Growth." + std::to_string(i); }

  // Registers each callback under its name, then posts one message named
  // "Alpha" and one named "Beta", which wait for the next turn.
  void RegisterThenPostAlphaAndBeta(
      const std::vector<std::pair<ZYNSysSharedPtr<ProbeCallback>, const char*>>& registrations) {
    for (const auto& [callback, name] : registrations)
      ASSERT_EQ(_queue->RegisterCB(callback, name), S_OK) << name;
    ASSERT_EQ(_queue->Post(NewMessage("Alpha")), S_OK);
    ASSERT_EQ(_queue->Post(NewMessage("Beta")), S_OK);
  }
};

// The capacity doubles when an insertion brings the entry count above it
// (12 and 23 entries), and removals never shrink it.
TEST_F(RegistryTest, CapacityDoublesPastElevenAndTwentyTwoAndNeverShrinks) {
  auto cb = MakeProbe();
  EXPECT_EQ(Access::RegistryCapacity(_queue), 11);
  for (int i = 1; i <= 45; ++i) {
    ASSERT_EQ(_queue->RegisterCB(cb, NameOf(i).c_str()), S_OK) << i;
    const int expected = i <= 11 ? 11 : i <= 22 ? 22 : i <= 44 ? 44 : 88;
    EXPECT_EQ(Access::RegistryCapacity(_queue), expected) << "after " << i << " registrations";
    EXPECT_EQ(Access::TableCapacity(_queue), expected) << "after " << i << " registrations";
  }
  // Removals leave the capacity alone, and a duplicate adds no entry.
  for (int i = 40; i <= 45; ++i) ASSERT_EQ(_queue->UnregisterCB(cb, NameOf(i).c_str()), S_OK);
  EXPECT_EQ(Access::RegistryCapacity(_queue), 88);
  ASSERT_EQ(_queue->RegisterCB(cb, NameOf(1).c_str()), S_FALSE);
  EXPECT_EQ(Access::RegistrySize(_queue), 39);
  EXPECT_EQ(cb->RefCount(), 1 + 39);

  // Every entry still reaches its name after the rehashes.
  std::atomic<int> received{0};
  cb->SetFunction([&](const MessagePtr&) { received.fetch_add(1); });
  for (int i = 1; i <= 39; ++i)
    ASSERT_EQ(_queue->Post(NewMessage(AddStringInDico(NameOf(i).c_str()))), S_OK);
  Drain();
  EXPECT_EQ(received, 39);

  Access::UnregisterAllCB(_queue);
  EXPECT_EQ(Access::RegistrySize(_queue), 0);
  EXPECT_EQ(Access::RegistryCapacity(_queue), 88);
  EXPECT_EQ(cb->RefCount(), 1);
}

TEST_F(RegistryTest, ReRegistrationAfterRemovalDoesNotGrowTheTable) {
  auto cb = MakeProbe();
  for (int i = 1; i <= 11; ++i) ASSERT_EQ(_queue->RegisterCB(cb, NameOf(i).c_str()), S_OK);
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(_queue->UnregisterCB(cb, NameOf(11).c_str()), S_OK);
    ASSERT_EQ(_queue->RegisterCB(cb, NameOf(11).c_str()), S_OK);
  }
  EXPECT_EQ(Access::RegistryCapacity(_queue), 11);
  ASSERT_EQ(_queue->RegisterCB(cb, NameOf(12).c_str()), S_OK);
  EXPECT_EQ(Access::RegistryCapacity(_queue), 22);
}

// UnregisterAllCB empties the table: a record still waiting then reaches
// nobody, since no entry is left to deliver to.
TEST_F(RegistryTest, UnregisterAllLeavesWaitingRecordsWithNobodyToReach) {
  auto a = MakeProbe();
  auto b = MakeProbe();
  ASSERT_NO_FATAL_FAILURE(RegisterThenPostAlphaAndBeta({{a, "Alpha"}, {b, "Alpha"}, {b, "Beta"}}));

  Access::UnregisterAllCB(_queue);
  EXPECT_EQ(Access::RegistrySize(_queue), 0);
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(Access::FifoCount(_queue), 2);  // left as they are

  Drain();
  EXPECT_EQ(a->Calls(), 0);
  EXPECT_EQ(b->Calls(), 0);
  EXPECT_EQ(_destroyed, 2);
  EXPECT_EQ(_queue->Post(NewMessage("Alpha")), E_FAIL);
}

// Unregistering a pair that is not registered touches no waiting record;
// a successful one withdraws the callback from every waiting record,
// whatever its type.
TEST_F(RegistryTest, UnregisterPurgesWaitingRecordsOnlyWhenItRemovesSomething) {
  auto a = MakeProbe();
  auto b = MakeProbe();
  ASSERT_NO_FATAL_FAILURE(RegisterThenPostAlphaAndBeta({{a, "Alpha"}, {b, "Alpha"}, {a, "Beta"}}));
  ASSERT_EQ(Access::CapturedCount(_queue, 0), 2);
  ASSERT_EQ(Access::CapturedCount(_queue, 1), 1);

  EXPECT_EQ(_queue->UnregisterCB(b, "Beta"), E_FAIL);
  EXPECT_EQ(Access::CapturedCount(_queue, 0), 2);
  EXPECT_EQ(Access::CapturedCount(_queue, 1), 1);

  EXPECT_EQ(_queue->UnregisterCB(a, "Beta"), S_OK);
  EXPECT_EQ(Access::CapturedCount(_queue, 0), 1);
  EXPECT_EQ(Access::CapturedCount(_queue, 1), 0);

  Drain();
  EXPECT_EQ(a->Calls(), 0);
  EXPECT_EQ(b->Calls(), 1);
}

}  // namespace
