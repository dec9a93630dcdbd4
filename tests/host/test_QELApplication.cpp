// Tests of the application: what it is while it lives, its turns and what
// they count, Run and Quit, the cleaner, and turns nested in callbacks.
#include "QELApplication.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplicationTestSupport.h"
#include "QELCommand.h"
#include "QELLoopMetrics.h"
#include "QELThrWinMessenger.h"
#include "QELThreads.h"

namespace {

using apptest::AtFirstCall;
using apptest::CountedCommand;
using apptest::HostApplicationTest;
using apptest::kEndOfTurn;
using apptest::kIdle;
using apptest::MakeCounted;
using apptest::OnProbe;
using apptest::Probe;
using apptest::Source;
using apptest::SourceKind;
using hosttest::CountJob;
using hosttest::Drain;

// ---------------------------------------------------------------------------
// Construction

TEST_F(HostApplicationTest, IsTheMainApplicationWhileItLives) {
  EXPECT_EQ(QELApplication::MainApplication(), &App());
  EXPECT_STREQ(App().GetName(), "host-test");
  EXPECT_NE(App().Messenger(), nullptr);
  EXPECT_EQ(QELThreads::GetMainThread()->GetThreadId(), QELThreads::GetCurrentThreadId());
  _app.reset();
  EXPECT_EQ(QELApplication::MainApplication(), nullptr);
}

TEST_F(HostApplicationTest, TurnWithNothingToDoRunsNothing) {
  EXPECT_EQ(App().ProcessEvents(0), 0);
  EXPECT_EQ(App().SubscriptionCount(), 0);
}

// ---------------------------------------------------------------------------
// Waiting and counting.

TEST_F(HostApplicationTest, TurnWaitsForTheTimeoutWhenNothingIsPending) {
  QELCommand* command = NewCommand();
  Source idle = Open(SourceKind::kPipe);
  Probe probe;
  ASSERT_EQ(Watch(idle.watched, command, probe), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(App().ProcessEvents(100), 0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90)) << "returned before the timeout";
  EXPECT_EQ(probe.calls, 0);
}

TEST_F(HostApplicationTest, TurnGivesTheNumberOfCallbacksAndJobsRun) {
  OneOfEach each;
  ASSERT_NO_FATAL_FAILURE(Arm(each));
  EXPECT_EQ(App().ProcessEvents(0), 4);  // one descriptor, two jobs, one end-of-turn
  EXPECT_EQ(each.jobs, 2);
  EXPECT_EQ(each.idle.calls, 0);
}

TEST_F(HostApplicationTest, PhasesRunInOrder) {
  QELCommand* command = NewCommand();
  std::vector<int> order;
  Source source = ReadablePipe();
  Probe watch, endOfTurn;
  watch.id = 1;
  endOfTurn.id = 3;
  watch.order = endOfTurn.order = &order;
  watch.action = [&](Probe&) { Drain(source.watched); };
  ASSERT_EQ(Subscribe(kEndOfTurn, command, endOfTurn), 0);
  ASSERT_EQ(Watch(source.watched, command, watch), 0);
  struct Job {
    std::vector<int>* order;
  } job{&order};
  ASSERT_EQ(App().Messenger()->Send(
                &job, [](void* data) { static_cast<Job*>(data)->order->push_back(2); }),
            0);
  CountedCommand* doomed = MakeCounted("doomed");
  QELCleaner::DeleteOnTransactionEnd(doomed);
  endOfTurn.action = [&](Probe&) {
    EXPECT_EQ(CountedCommand::destroyed, 0) << "the cleaner ran before the subscriptions";
  };
  App().ProcessEvents(0);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(CountedCommand::destroyed, 1);
}

// ---------------------------------------------------------------------------
// Metrics.

TEST_F(HostApplicationTest, GetMetricsRefusesNull) {
  EXPECT_EQ(App().GetMetrics(nullptr), -1);
}

// A scripted loop whose turns and callbacks are known: a readable pipe
// watched for two turns, three jobs in the first, an end-of-turn
// subscription on every turn, an idle one on the turns without other work,
// and a turn nested in a job.
TEST_F(HostApplicationTest, MetricsCountTheTurnsAndEachPhasesCallbacks) {
  OneOfEach each;
  ASSERT_NO_FATAL_FAILURE(Arm(each));
  struct Nested {
    QELApplication* app;
  } nested{&App()};
  ASSERT_EQ(App().Messenger()->Send(
                &nested, [](void* data) { static_cast<Nested*>(data)->app->ProcessEvents(0); }),
            0);

  QELLoopMetrics before{};
  ASSERT_EQ(App().GetMetrics(&before), 0);
  EXPECT_EQ(before.turns, 0u);
  // Turn 1: the descriptor, three jobs (one runs turn 2 inside: the
  // descriptor again, the end-of-turn subscription), the end-of-turn one.
  App().ProcessEvents(0);
  each.watch.action = [&](Probe&) { Drain(each.source.watched); };
  App().ProcessEvents(0);  // turn 3: the descriptor, then drained; end of turn
  App().ProcessEvents(0);  // turn 4: nothing ready: end of turn and idle

  QELLoopMetrics after{};
  ASSERT_EQ(App().GetMetrics(&after), 0);
  EXPECT_EQ(after.turns, 4u);
  EXPECT_EQ(after.descriptorCallbacks, 3u);
  EXPECT_EQ(after.messengerJobs, 3u);
  // Idle fires in turn 2 (two turns since it was made) and in turn 4.
  EXPECT_EQ(after.subscriptionCallbacks, 6u);
  EXPECT_EQ(each.endOfTurn.calls, 4);
  EXPECT_EQ(each.idle.calls, 2);
  EXPECT_EQ(each.watch.calls, 3);
  EXPECT_EQ(each.jobs, 2);
}

// Each sleep below is a lower bound the clock must reflect: a wait with
// nothing to do counts as idle, a callback that works counts as running.
TEST_F(HostApplicationTest, MetricsSplitTheTimeBetweenWaitingAndRunning) {
  constexpr std::int64_t kWaitMs = 20;
  constexpr auto kWork = std::chrono::milliseconds(15);
  App().ProcessEvents(static_cast<int>(kWaitMs));
  QELLoopMetrics waited{};
  ASSERT_EQ(App().GetMetrics(&waited), 0);
  EXPECT_GE(waited.idleNs, kWaitMs * 1000000);

  struct Nap {
    std::chrono::milliseconds length;
  } nap{kWork};
  ASSERT_EQ(
      App().Messenger()->Send(
          &nap, [](void* data) { std::this_thread::sleep_for(static_cast<Nap*>(data)->length); }),
      0);
  App().ProcessEvents(0);
  QELLoopMetrics worked{};
  ASSERT_EQ(App().GetMetrics(&worked), 0);
  EXPECT_GE(worked.runningNs - waited.runningNs,
            std::chrono::duration_cast<std::chrono::nanoseconds>(kWork).count());
}

// ---------------------------------------------------------------------------
// Run and Quit.

TEST_F(HostApplicationTest, QuitInsideCallbackEndsRunAfterThatTurn) {
  QELCommand* command = NewCommand();
  Probe probe;
  int quitAt = 3;
  probe.action = [&](Probe& self) {
    if (self.calls == quitAt) App().Quit();
  };
  ASSERT_EQ(Subscribe(kEndOfTurn, command, probe), 0);
  App().Run();
  EXPECT_EQ(probe.calls, 3);

  // A later Run runs again until its own Quit.
  quitAt = 5;
  App().Run();
  EXPECT_EQ(probe.calls, 5);
}

// ---------------------------------------------------------------------------
// The cleaner at the end of the turn.

TEST_F(HostApplicationTest, HandedOverCommandIsDestroyedAtTheEndOfTheTurn) {
  CountedCommand* doomed = MakeCounted("doomed");
  QELCleaner::DeleteOnTransactionEnd(doomed);
  QELCleaner::DeleteOnTransactionEnd(nullptr);
  EXPECT_EQ(QELCleaner::PendingCount(), 1);
  EXPECT_EQ(CountedCommand::destroyed, 0);
  App().ProcessEvents(0);
  EXPECT_EQ(CountedCommand::destroyed, 1);
  EXPECT_EQ(CountedCommand::offMainThread, 0);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
}

TEST_F(HostApplicationTest, CommandsHandedOverDuringTheTurnAreDestroyedInThatTurn) {
  QELCommand* command = NewCommand();
  Source source = ReadablePipe();
  Probe watch, subscription;
  CountedCommand* byDescriptor = MakeCounted("by-descriptor");
  CountedCommand* bySubscription = MakeCounted("by-subscription");
  CountedCommand* child = MakeCounted("child");
  CountedCommand* parent = MakeCounted("parent", child);  // hands the child over when destroyed
  watch.action = [&](Probe&) {
    Drain(source.watched);
    byDescriptor->RequestDelayedDestruction();
  };
  subscription.action = AtFirstCall([&] {
    QELCleaner::DeleteOnTransactionEnd(bySubscription);
    QELCleaner::DeleteOnTransactionEnd(parent);
  });
  ASSERT_EQ(Watch(source.watched, command, watch), 0);
  ASSERT_EQ(Subscribe(kEndOfTurn, command, subscription), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(CountedCommand::destroyed, 4);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
}

TEST_F(HostApplicationTest, EndingTheApplicationEndsTheLastTransaction) {
  QELCleaner::DeleteOnTransactionEnd(MakeCounted("doomed"));
  _app.reset();
  EXPECT_EQ(CountedCommand::destroyed, 1);
}

// What subscriptions and watches still held had no way to be freed when
// the application ended with them pending.
TEST_F(HostApplicationTest, EndingTheApplicationRunsItsEndCallbacksLatestFirst) {
  struct Log {
    std::vector<int> order;
    bool stillMain = true;
  } log;
  const auto first = [](void* data) {
    auto* l = static_cast<Log*>(data);
    l->order.push_back(1);
    l->stillMain = QELApplication::MainApplication() != nullptr;
  };
  const auto second = [](void* data) { static_cast<Log*>(data)->order.push_back(2); };
  ASSERT_EQ(App().AtEnd(first, &log), 0);
  ASSERT_EQ(App().AtEnd(second, &log), 0);
  EXPECT_EQ(App().AtEnd(nullptr, &log), -1);
  App().ProcessEvents(0);
  EXPECT_TRUE(log.order.empty());
  _app.reset();
  EXPECT_EQ(log.order, (std::vector<int>{2, 1}));
  EXPECT_FALSE(log.stillMain);
}

TEST_F(HostApplicationTest, EndingTheApplicationDropsPendingJobs) {
  int jobs = 0;
  ASSERT_EQ(App().Messenger()->Send(&jobs, &CountJob), 0);
  _app.reset();
  _app = std::make_unique<QELApplication>("second");
  App().ProcessEvents(0);
  EXPECT_EQ(jobs, 0);
}

// ---------------------------------------------------------------------------
// A turn run from inside a callback, as a modal loop does, for each kind of
// callback that can run it.

enum class Caller { kDescriptor, kJob, kEndOfTurnSubscription, kIdleSubscription };

void PrintTo(Caller caller, std::ostream* out) {
  switch (caller) {
    case Caller::kDescriptor:
      *out << "Descriptor";
      break;
    case Caller::kJob:
      *out << "MessengerJob";
      break;
    case Caller::kEndOfTurnSubscription:
      *out << "EndOfTurnSubscription";
      break;
    case Caller::kIdleSubscription:
      *out << "IdleSubscription";
      break;
  }
}

class HostNestedTurnTest : public HostApplicationTest,
                           public ::testing::WithParamInterface<Caller> {
 protected:
  // Has `body` run by the next turn, once, from a callback of the kind
  // under test.
  void RunFromTheCallback(std::function<void()> body) {
    _body = std::move(body);
    _caller.action = AtFirstCall([this] { _body(); });
    QELCommand* command = NewCommand();
    switch (GetParam()) {
      case Caller::kDescriptor: {
        Source source = ReadablePipe();
        ASSERT_EQ(Watch(source.watched, command, _caller), 0);
        break;
      }
      case Caller::kJob:
        ASSERT_EQ(App().Messenger()->Send(&_caller, [](void* data) { OnProbe(nullptr, 0, data); }),
                  0);
        break;
      case Caller::kEndOfTurnSubscription:
        ASSERT_EQ(Subscribe(kEndOfTurn, command, _caller), 0);
        break;
      case Caller::kIdleSubscription:
        ASSERT_EQ(Subscribe(kIdle, command, _caller), 0);
        break;
    }
  }

  Probe _caller;
  std::function<void()> _body;
};

INSTANTIATE_TEST_SUITE_P(Callers, HostNestedTurnTest,
                         ::testing::Values(Caller::kDescriptor, Caller::kJob,
                                           Caller::kEndOfTurnSubscription,
                                           Caller::kIdleSubscription),
                         ::testing::PrintToStringParamName());

// Regression: a nested turn ended the transaction, so that the cleaner
// destroyed a command that the callback running it still used.
TEST_P(HostNestedTurnTest, NestedTurnDoesNotDestroyWhatTheCallbackStillUses) {
  CountedCommand* inUse = MakeCounted("in-use");
  bool nestedTurnReturned = false;
  RunFromTheCallback([&] {
    QELCleaner::DeleteOnTransactionEnd(inUse);
    EXPECT_GE(App().ProcessEvents(0), 0);
    nestedTurnReturned = true;
    EXPECT_EQ(CountedCommand::destroyed, 0) << "destroyed by the nested turn";
    if (CountedCommand::destroyed == 0) {
      EXPECT_STREQ(inUse->GetName(), "in-use");
    }
  });
  App().ProcessEvents(0);
  EXPECT_TRUE(nestedTurnReturned);
  EXPECT_EQ(CountedCommand::destroyed, 1) << "the outermost turn ended the transaction";
  App().ProcessEvents(0);
  EXPECT_EQ(CountedCommand::destroyed, 1);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
}

}  // namespace
