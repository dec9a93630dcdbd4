/*
 * Checks the intrusive reference count and the smart pointer over it by watching two numbers: what
 * RefCount gives, and a counter that the test objects raise in their destructors. Objects come
 * from new with a count of one, which the test either gives up itself through Release or hands to
 * a pointer to adopt. Each counter is declared ahead of the pointers whose objects refer to it, so
 * it outlives them. The later tests move the same copies and drops onto worker threads, and the
 * last provokes the fatal error of a null access.
 */
#include "ZYNSysSharedPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Counts destructions, so that a double destruction or a leak shows.
class Counted : public ZYNSysRefCounted {
 public:
  explicit Counted(std::atomic<int>& destroyed) : _destroyed(destroyed) {}
  ~Counted() override { _destroyed.fetch_add(1); }

 private:
  // Atomic because some tests drop references on worker threads, and kept outside the object so
  // that the total can be read after its death.
  std::atomic<int>& _destroyed;
};

// Destroyed through a base pointer: its own destructor must run too.
class Derived : public Counted {
 public:
  Derived(std::atomic<int>& destroyed, std::atomic<int>& derivedDestroyed)
      : Counted(destroyed), _derivedDestroyed(derivedDestroyed) {}
  ~Derived() override { _derivedDestroyed.fetch_add(1); }

 private:
  std::atomic<int>& _derivedDestroyed;
};

using Ptr = ZYNSysSharedPtr<Counted>;

TEST(ZYNSysRefCounted, ReleaseGivesTheCountLeftAndDestroysOnceAtZero) {
  std::atomic<int> destroyed{0};
  auto* object = new Counted(destroyed);
  EXPECT_EQ(object->RefCount(), 1);
  // Makes two references, so the releases give 1 and then 0; after the second, object dangles and
  // only the counter may be read.
  object->AddRef();
  EXPECT_EQ(object->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(object->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST(ZYNSysRefCounted, DestructionThroughTheBaseDestroysTheWholeObject) {
  std::atomic<int> destroyed{0};
  std::atomic<int> derivedDestroyed{0};
  // Relies on the virtual base destructor: Derived's part is destroyed first, then Counted's, and
  // each counter ends at 1.
  ZYNSysRefCounted* base = new Derived(destroyed, derivedDestroyed);
  base->Release();
  EXPECT_EQ(derivedDestroyed, 1);
  EXPECT_EQ(destroyed, 1);
}

TEST(ZYNSysSharedPtr, AdoptsTheMakersReferenceAndDropsItOnDestruction) {
  std::atomic<int> destroyed{0};
  auto* raw = new Counted(destroyed);
  {
    Ptr p(raw);
    EXPECT_EQ(raw->RefCount(), 1);
    EXPECT_EQ(p.Get(), raw);
    EXPECT_EQ(p.operator->(), raw);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(ZYNSysSharedPtr, CopiesTakeAReferenceAndMovesDoNot) {
  std::atomic<int> destroyed{0};
  Ptr p(new Counted(destroyed));
  Counted* raw = p.Get();
  {
    Ptr copy(p);
    EXPECT_EQ(raw->RefCount(), 2);
    Ptr moved(std::move(copy));
    EXPECT_EQ(raw->RefCount(), 2);
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from pointer is null
    // A third owner beside p and moved. At the end of the block base and moved drop one each and
    // the emptied copy drops none, which takes 3 back to 1.
    ZYNSysSharedPtr<ZYNSysRefCounted> base(moved);  // converting copy
    EXPECT_EQ(raw->RefCount(), 3);
  }
  EXPECT_EQ(raw->RefCount(), 1);
  p.Reset();
  EXPECT_FALSE(p);
  EXPECT_EQ(destroyed, 1);
}

TEST(ZYNSysSharedPtr, NullPointersTouchNoCount) {
  Ptr null;
  Ptr copy(null);
  Ptr assigned;
  assigned = null;
  EXPECT_FALSE(copy);
  EXPECT_FALSE(assigned);
  EXPECT_TRUE(null == nullptr);
  EXPECT_EQ(null.Get(), nullptr);
}

// lhs = rhs, with each side null or holding A or B; afterwards both owners'
// counts tell which references were taken and dropped.
enum class Holds { Null, A, B };
struct AssignCase {
  const char* name;
  Holds lhs;
  Holds rhs;
  int countAAfter;  // the owner's reference included
  int countBAfter;
};

void PrintTo(const AssignCase& c, std::ostream* os) {
  *os << c.name;
}

class SharedPtrAssignment : public testing::TestWithParam<AssignCase> {};

TEST_P(SharedPtrAssignment, TakesTheNewReferenceAndDropsTheOld) {
  const AssignCase& c = GetParam();
  std::atomic<int> destroyed{0};
  Ptr a(new Counted(destroyed));
  Ptr b(new Counted(destroyed));
  auto pick = [&](Holds h) { return h == Holds::A ? a : h == Holds::B ? b : Ptr(); };
  {
    Ptr lhs = pick(c.lhs);
    Ptr rhs = pick(c.rhs);
    // Each non-null pick has added one to its owner's 1. For AFromB both counts are therefore 2
    // here, and the assignment leaves a at 1 and b at 3; for AFromA the reference taken and the
    // one dropped cancel out at 3.
    lhs = rhs;
    EXPECT_EQ(lhs.Get(), rhs.Get());
    EXPECT_EQ(a->RefCount(), c.countAAfter);
    EXPECT_EQ(b->RefCount(), c.countBAfter);
  }
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(destroyed, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedPtrAssignment,
                         testing::Values(AssignCase{"NullFromNull", Holds::Null, Holds::Null, 1, 1},
                                         AssignCase{"NullFromA", Holds::Null, Holds::A, 3, 1},
                                         AssignCase{"AFromNull", Holds::A, Holds::Null, 1, 1},
                                         AssignCase{"AFromA", Holds::A, Holds::A, 3, 1},
                                         AssignCase{"AFromB", Holds::A, Holds::B, 1, 3}),
                         [](const testing::TestParamInfo<AssignCase>& tpi) {
                           return tpi.param.name;
                         });

TEST(ZYNSysSharedPtr, SelfAssignmentChangesNoCount) {
  std::atomic<int> destroyed{0};
  Ptr p(new Counted(destroyed));
  Ptr& same = p;
  // With a single reference, dropping the old one before taking the new would destroy the object
  // here.
  p = same;
  EXPECT_EQ(p->RefCount(), 1);
  // A self-move that emptied its source would leave p null, and the next access would be fatal.
  p = std::move(same);
  EXPECT_EQ(p->RefCount(), 1);
  EXPECT_EQ(destroyed, 0);
}

TEST(ZYNSysSharedPtr, MoveAssignmentDropsTheOldObject) {
  std::atomic<int> destroyed{0};
  Ptr p(new Counted(destroyed));
  Ptr q(new Counted(destroyed));
  Counted* kept = q.Get();
  p = std::move(q);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(p.Get(), kept);
  EXPECT_EQ(kept->RefCount(), 1);
}

// References taken and dropped on several threads at once: the count must
// come back to the owner's one, and the object die once, when it drops it.
TEST(ZYNSysSharedPtr, ConcurrentCopiesLeaveTheCountExact) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::atomic<int> destroyed{0};
  Ptr shared(new Counted(destroyed));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captured by reference, so starting a thread takes no count. The threads only read shared
    // itself; they contend for the count, which goes up and down twice a round, 160000 times each
    // way in all.
    threads.emplace_back([&shared] {
      for (int i = 0; i < kRounds; ++i) {
        Ptr copy(shared);
        Ptr other;
        other = copy;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared->RefCount(), 1);
  EXPECT_EQ(destroyed, 0);
  shared.Reset();
  EXPECT_EQ(destroyed, 1);
}

// The last reference may go on any thread.
TEST(ZYNSysSharedPtr, TheLastReferenceDestroysOnTheThreadThatDropsIt) {
  std::atomic<int> destroyed{0};
  Ptr p(new Counted(destroyed));
  // The move leaves the worker with the only reference; mutable is needed because Reset changes
  // the captured pointer.
  std::thread worker([moved = std::move(p)]() mutable { moved.Reset(); });
  worker.join();
  EXPECT_EQ(destroyed, 1);
}

using ZYNSysSharedPtrDeathTest = testing::Test;

TEST_F(ZYNSysSharedPtrDeathTest, AccessThroughANullPointerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A regular expression: four backslashes in the source match one in the message. The line number
  // is matched too, so the assertion must go on reporting 417.
  const char* expected =
      "QELFatalError: AssertionFailed:_obj\n"
      "  at system\\\\protectedinterfaces\\\\ZYNSysSharedPtr, line 417\n";
  Ptr null;
  EXPECT_DEATH(null->RefCount(), expected);
  EXPECT_DEATH((*null).RefCount(), expected);
}

}  // namespace
