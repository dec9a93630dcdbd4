// Tests of the turn's budget: the callbacks past it wait for the next turn,
// no phase starves another, and how the budget and the idle spin are set.
#include "QELApplication.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplicationTestSupport.h"
#include "QELCommand.h"
#include "QELThrWinMessenger.h"

namespace {

using apptest::HostApplicationTest;
using apptest::kEndOfTurn;
using apptest::MakeReadable;
using apptest::Probe;
using apptest::Source;
using apptest::SourceKind;
using hosttest::CountJob;

// ---------------------------------------------------------------------------
// The turn's budget: past it, a turn runs no further callback and ends with
// the rest still due; the next turn does not wait.

// Keeps the thread busy for `span`, as a callback that works does.
void RunFor(std::chrono::microseconds span) {
  const auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
  }
}

enum class BudgetedPhase { kDescriptors, kSubscriptions };

struct BudgetCase {
  const char* name;
  BudgetedPhase phase;
};

class HostTurnBudgetTest : public HostApplicationTest,
                           public ::testing::WithParamInterface<BudgetCase> {
 protected:
  // Three callbacks of the case's phase, each of which runs for 10 µs and
  // ends its own registration when called.
  void MakeThree() {
    for (int i = 0; i < 3; ++i) {
      Probe& probe = _probes[i];
      probe.id = i;
      probe.order = &_order;
      QELCommand* command = NewCommand();
      if (GetParam().phase == BudgetedPhase::kDescriptors) {
        const Source source = Open(SourceKind::kEventFd);
        MakeReadable(source, true);
        probe.action = [this, command, fd = source.watched](Probe&) {
          RunFor(std::chrono::microseconds(10));
          App().RemoveFileDescriptor(fd, command);
        };
        ASSERT_EQ(Watch(source.watched, command, probe), 0);
      } else {
        probe.action = [this, command](Probe&) {
          RunFor(std::chrono::microseconds(10));
          App().RemoveSubscribe(kEndOfTurn, command);
        };
        ASSERT_EQ(Subscribe(kEndOfTurn, command, probe), 0);
      }
    }
  }

  Probe _probes[3];
  std::vector<int> _order;
};

TEST_P(HostTurnBudgetTest, PastTheBudgetTheRestWaitForTheNextTurnWhichDoesNotWait) {
  ASSERT_EQ(App().SetTurnBudget(1), 0);  // each callback ends past it
  ASSERT_NO_FATAL_FAILURE(MakeThree());
  for (int turn = 1; turn <= 3; ++turn) {
    EXPECT_EQ(App().ProcessEvents(0), 1) << "turn " << turn;
    if (turn < 3) {
      EXPECT_EQ(App().BackendTimeout(), 0) << "turn " << turn;
    }
  }
  EXPECT_EQ(_order, (std::vector<int>{0, 1, 2}));
  for (const Probe& probe : _probes) EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(App().ProcessEvents(0), 0);
  EXPECT_EQ(App().BackendTimeout(), -1);
}

TEST_P(HostTurnBudgetTest, WithoutABudgetOneTurnRunsThemAll) {
  ASSERT_EQ(App().SetTurnBudget(0), 0);
  ASSERT_NO_FATAL_FAILURE(MakeThree());
  EXPECT_EQ(App().ProcessEvents(0), 3);
  EXPECT_EQ(_order, (std::vector<int>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Phases, HostTurnBudgetTest,
    ::testing::Values(BudgetCase{"Descriptors", BudgetedPhase::kDescriptors},
                      BudgetCase{"Subscriptions", BudgetedPhase::kSubscriptions}),
    [](const ::testing::TestParamInfo<BudgetCase>& c) { return std::string(c.param.name); });

// The messenger's walk stops past the budget (reading the clock every few
// jobs) and the next turn goes on where it stopped, before newer jobs.
TEST_F(HostApplicationTest, JobsPastTheBudgetRunInTheNextTurnsInTheOrderSent) {
  ASSERT_EQ(App().SetTurnBudget(1), 0);
  struct Slow {
    int rank;
    std::vector<int>* order;
  };
  std::vector<int> order;
  std::vector<Slow> jobs;
  for (int rank = 0; rank < 12; ++rank) jobs.push_back({rank, &order});
  const auto run = [](void* data) {
    RunFor(std::chrono::microseconds(10));
    auto* job = static_cast<Slow*>(data);
    job->order->push_back(job->rank);
  };
  for (int rank = 0; rank < 10; ++rank) ASSERT_EQ(App().Messenger()->Send(&jobs[rank], run), 0);
  const int first = App().ProcessEvents(0);
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 10);
  EXPECT_EQ(App().BackendTimeout(), 0);
  for (int rank = 10; rank < 12; ++rank) ASSERT_EQ(App().Messenger()->Send(&jobs[rank], run), 0);
  int turns = 1;
  while (order.size() < 12 && turns < 20) {
    App().ProcessEvents(0);
    ++turns;
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_GE(turns, 3);
  EXPECT_EQ(App().ProcessEvents(0), 0);
}

// Descriptors that are always ready and each take longer than the budget
// used to leave no turn for the jobs and subscriptions after them.
TEST_F(HostApplicationTest, APhaseThatAlwaysOverrunsTheBudgetStarvesNoOther) {
  ASSERT_EQ(App().SetTurnBudget(1), 0);
  const auto slow = [](Probe&) { RunFor(std::chrono::microseconds(10)); };
  Probe readers[2];
  for (Probe& reader : readers) {
    const Source source = Open(SourceKind::kEventFd);
    MakeReadable(source, true);  // and never drained
    reader.action = slow;
    ASSERT_EQ(Watch(source.watched, NewCommand(), reader), 0);
  }
  Probe subscriber;
  ASSERT_EQ(Subscribe(kEndOfTurn, NewCommand(), subscriber), 0);
  int jobs = 0;
  constexpr int kTurns = 4;
  for (int turn = 0; turn < kTurns; ++turn) {
    ASSERT_EQ(App().Messenger()->Send(&jobs, &CountJob), 0);
    App().ProcessEvents(0);
  }
  EXPECT_EQ(subscriber.calls, kTurns);
  EXPECT_EQ(jobs, kTurns);
  EXPECT_EQ(readers[0].calls + readers[1].calls, kTurns);  // one a turn, in turn
}

TEST_F(HostApplicationTest, TurnBudgetAndIdleSpinAreSetByCallOrByTheEnvironment) {
  EXPECT_EQ(App().TurnBudget(), 4000);
  EXPECT_EQ(App().IdleSpin(), 0);
  EXPECT_EQ(App().SetTurnBudget(-1), -1);
  EXPECT_EQ(App().SetIdleSpin(-1), -1);
  EXPECT_EQ(App().SetTurnBudget(250), 0);
  EXPECT_EQ(App().SetIdleSpin(30), 0);
  EXPECT_EQ(App().TurnBudget(), 250);
  EXPECT_EQ(App().IdleSpin(), 30);
  _app.reset();
  setenv("QEL_TURN_BUDGET_US", "1200", 1);
  setenv("QEL_IDLE_SPIN_US", "15", 1);
  _app = std::make_unique<QELApplication>("from the environment");
  unsetenv("QEL_TURN_BUDGET_US");
  unsetenv("QEL_IDLE_SPIN_US");
  EXPECT_EQ(App().TurnBudget(), 1200);
  EXPECT_EQ(App().IdleSpin(), 15);
}

}  // namespace
