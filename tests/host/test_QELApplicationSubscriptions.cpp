// Tests of the application's subscriptions: end-of-turn and idle ones made,
// withdrawn and called back, and the gate that holds idle ones back.
#include "QELApplication.h"

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplicationTestSupport.h"
#include "QELCommand.h"
#include "QELThrWinMessenger.h"

namespace {

using apptest::AtFirstCall;
using apptest::HostApplicationTest;
using apptest::kEndOfTurn;
using apptest::kIdle;
using apptest::MakeReadable;
using apptest::Probe;
using apptest::Readable;
using apptest::Source;
using apptest::SourceKind;
using apptest::Work;
using hosttest::CountJob;
using hosttest::Drain;
using hosttest::Watchdog;

// ---------------------------------------------------------------------------
// Subscriptions, for each kind where both behave alike (nothing else is
// ready, so idle turns are every turn).

class HostSubscriptionKindTest : public HostApplicationTest,
                                 public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Kinds, HostSubscriptionKindTest, ::testing::Values(kIdle, kEndOfTurn),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return tested.param == kIdle ? "Idle" : "EndOfTurn";
                         });

TEST_P(HostSubscriptionKindTest, FiresOnEveryTurnUntilWithdrawn) {
  const int kind = GetParam();
  QELCommand* command = NewCommand();
  Probe probe;
  ASSERT_EQ(Subscribe(kind, command, probe), 0);
  EXPECT_EQ(App().SubscriptionCount(), 1);
  EXPECT_EQ(probe.calls, 0) << "fired outside a turn";

  EXPECT_EQ(App().ProcessEvents(0), 1);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.command, command);
  EXPECT_EQ(probe.value, kind);
  App().ProcessEvents(0);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 3);

  EXPECT_EQ(App().RemoveSubscribe(kind, command), 0);
  EXPECT_EQ(App().SubscriptionCount(), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 3);
  EXPECT_EQ(App().RemoveSubscribe(kind, command), -1);
}

TEST_P(HostSubscriptionKindTest, WithdrawalMatchesKindAndCommand) {
  const int kind = GetParam();
  const int otherKind = kind == kIdle ? kEndOfTurn : kIdle;
  QELCommand* mine = NewCommand("mine");
  QELCommand* other = NewCommand("other");
  Probe otherCommand, otherKindProbe, target;
  ASSERT_EQ(Subscribe(kind, other, otherCommand), 0);        // older, other command
  ASSERT_EQ(Subscribe(otherKind, mine, otherKindProbe), 0);  // older, other kind
  ASSERT_EQ(Subscribe(kind, mine, target), 0);

  EXPECT_EQ(App().RemoveSubscribe(kind, mine), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(target.calls, 0);
  EXPECT_EQ(otherCommand.calls, 1);
  EXPECT_EQ(otherKindProbe.calls, 1);
  EXPECT_EQ(App().SubscriptionCount(), 2);
}

TEST_P(HostSubscriptionKindTest, RemoveOutsideCallbackWithdrawsOldest) {
  const int kind = GetParam();
  QELCommand* command = NewCommand();
  Probe first, second, third;
  ASSERT_EQ(Subscribe(kind, command, first), 0);
  ASSERT_EQ(Subscribe(kind, command, second), 0);
  ASSERT_EQ(Subscribe(kind, command, third), 0);

  EXPECT_EQ(App().RemoveSubscribe(kind, command), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(third.calls, 1);

  EXPECT_EQ(App().RemoveSubscribe(kind, command), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(third.calls, 2);
}

TEST_P(HostSubscriptionKindTest, RemoveInsideCallbackWithdrawsTheOneCalledBack) {
  const int kind = GetParam();
  QELCommand* command = NewCommand();
  Probe first, middle, last;
  middle.action = [&](Probe&) { EXPECT_EQ(App().RemoveSubscribe(kind, command), 0); };
  ASSERT_EQ(Subscribe(kind, command, first), 0);
  ASSERT_EQ(Subscribe(kind, command, middle), 0);
  ASSERT_EQ(Subscribe(kind, command, last), 0);

  App().ProcessEvents(0);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(middle.calls, 1);
  EXPECT_EQ(last.calls, 1) << "withdrawing one skipped a later one in the same turn";

  App().ProcessEvents(0);
  EXPECT_EQ(first.calls, 2) << "the oldest was withdrawn instead of the one called back";
  EXPECT_EQ(middle.calls, 1);
  EXPECT_EQ(last.calls, 2);
}

TEST_P(HostSubscriptionKindTest, SeveralUnderOneCommandEachWithdrawingItselfFireOnce) {
  const int kind = GetParam();
  QELCommand* command = NewCommand();
  std::vector<Probe> probes(5);
  for (Probe& probe : probes) {
    probe.action = [&](Probe&) { EXPECT_EQ(App().RemoveSubscribe(kind, command), 0); };
    ASSERT_EQ(Subscribe(kind, command, probe), 0);
  }
  for (int turn = 0; turn < 3; ++turn) App().ProcessEvents(0);
  for (const Probe& probe : probes) EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(App().SubscriptionCount(), 0);
}

TEST_P(HostSubscriptionKindTest, WithdrawnByAnotherCallbackItDoesNotFire) {
  // Both are due in the same turn and each withdraws the other: whichever
  // runs first, the other must not run, in this turn or later.
  const int kind = GetParam();
  QELCommand* first = NewCommand("first");
  QELCommand* second = NewCommand("second");
  Probe a, b;
  a.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveSubscribe(kind, second), 0); });
  b.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveSubscribe(kind, first), 0); });
  ASSERT_EQ(Subscribe(kind, first, a), 0);
  ASSERT_EQ(Subscribe(kind, second, b), 0);
  for (int turn = 0; turn < 3; ++turn) App().ProcessEvents(0);
  EXPECT_EQ(a.calls + b.calls, 3);
  EXPECT_TRUE(a.calls == 0 || b.calls == 0) << "a: " << a.calls << ", b: " << b.calls;
  EXPECT_EQ(App().SubscriptionCount(), 1);
}

TEST_P(HostSubscriptionKindTest, PendingSubscriptionIsCalledBackByATurnWithoutTimeout) {
  const int kind = GetParam();
  QELCommand* command = NewCommand();
  Probe probe;
  ASSERT_EQ(Subscribe(kind, command, probe), 0);
  Watchdog watchdog(App());
  App().ProcessEvents(-1);
  EXPECT_FALSE(watchdog.Fired()) << "the turn waited for ever although a subscription was pending";
  EXPECT_EQ(probe.calls, 1);
}

// Regression: while a subscription was pending, a turn did not wait at all,
// so that Run spun a core. A turn now waits a few milliseconds for other
// work, which makes far fewer than a thousand turns a second; a loaded
// machine only makes fewer still.
TEST_P(HostSubscriptionKindTest, PendingSubscriptionDoesNotSpinTheLoop) {
  Probe probe;
  ASSERT_EQ(Subscribe(GetParam(), NewCommand(), probe), 0);
  Watchdog watchdog(App());
  int turns = 0;
  int ran = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  for (; std::chrono::steady_clock::now() < end; ++turns) ran += App().ProcessEvents(-1);
  EXPECT_LT(turns, 200) << "turns in 200 ms";
  EXPECT_EQ(ran, turns) << "a turn did not call the subscription back";
  EXPECT_EQ(probe.calls, turns);
  EXPECT_FALSE(watchdog.Fired());
}

// Voluntary context switches of the calling thread: one each time it blocked.
long BlockedSoFar() {
  rusage usage{};
  EXPECT_EQ(::getrusage(RUSAGE_THREAD, &usage), 0);
  return usage.ru_nvcsw;
}

// A turn with a zero timeout fires the pending subscriptions and returns at
// once: it never blocks, where waiting even a millisecond would block the
// thread on every turn. A loaded machine adds only switches that the thread
// did not ask for, which are not counted here.
TEST_P(HostSubscriptionKindTest, ZeroTimeoutTurnDoesNotWaitForPendingSubscriptions) {
  Probe probe;
  ASSERT_EQ(Subscribe(GetParam(), NewCommand(), probe), 0);
  constexpr int kTurns = 100;
  int ran = 0;
  const long before = BlockedSoFar();
  for (int turn = 0; turn < kTurns; ++turn) ran += App().ProcessEvents(0);
  const long blocked = BlockedSoFar() - before;
  EXPECT_EQ(ran, kTurns);
  EXPECT_EQ(probe.calls, kTurns);
  EXPECT_LT(blocked, kTurns / 10) << "times the thread blocked in " << kTurns << " turns";
}

// Another event loop waits on the backend descriptor for at most the
// backend timeout, which pending subscriptions bound.
TEST_P(HostSubscriptionKindTest, BackendTimeoutIsTheRetestBoundWhileSubscriptionsArePending) {
  QELCommand* command = NewCommand();
  EXPECT_EQ(App().BackendTimeout(), -1);
  Probe probe;
  ASSERT_EQ(Subscribe(GetParam(), command, probe), 0);
  App().ProcessEvents(0);
  const int bound = App().BackendTimeout();
  EXPECT_GE(bound, 0);
  EXPECT_LE(bound, 10) << "a pending subscription waits a few milliseconds at most";
  // Once the bound has passed without a turn, the turn is due.
  std::this_thread::sleep_for(std::chrono::milliseconds(bound + 20));
  EXPECT_EQ(App().BackendTimeout(), 0);
  EXPECT_FALSE(Readable(App().BackendDescriptor())) << "subscriptions need no descriptor";
  ASSERT_EQ(App().RemoveSubscribe(GetParam(), command), 0);
  EXPECT_EQ(App().BackendTimeout(), -1);
}

TEST_F(HostApplicationTest, SubscribeRejectsUnknownKinds) {
  QELCommand* command = NewCommand();
  Probe probe;
  for (int kind : {0, 3, -1}) {
    EXPECT_EQ(Subscribe(kind, command, probe), -1) << "kind " << kind;
    EXPECT_EQ(App().RemoveSubscribe(kind, command), -1) << "kind " << kind;
  }
  EXPECT_EQ(App().SubscriptionCount(), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 0);
}

// A subscription made while subscriptions are being called back, for each
// pair (kind of the callback that makes it, kind made).
struct NestedCase {
  int outer;
  int inner;
};

void PrintTo(const NestedCase& c, std::ostream* out) {
  auto name = [](int kind) { return kind == kIdle ? "Idle" : "EndOfTurn"; };
  *out << name(c.outer) << "Makes" << name(c.inner);
}

class HostNestedSubscriptionTest : public HostApplicationTest,
                                   public ::testing::WithParamInterface<NestedCase> {};

INSTANTIATE_TEST_SUITE_P(Kinds, HostNestedSubscriptionTest,
                         ::testing::Values(NestedCase{kEndOfTurn, kEndOfTurn},
                                           NestedCase{kEndOfTurn, kIdle}, NestedCase{kIdle, kIdle},
                                           NestedCase{kIdle, kEndOfTurn}),
                         ::testing::PrintToStringParamName());

TEST_P(HostNestedSubscriptionTest, MadeInsideCallbackFiresFromTheNextTurn) {
  QELCommand* command = NewCommand();
  Probe outer, inner;
  outer.action = AtFirstCall([&] { EXPECT_EQ(Subscribe(GetParam().inner, command, inner), 0); });
  ASSERT_EQ(Subscribe(GetParam().outer, command, outer), 0);

  App().ProcessEvents(0);
  EXPECT_EQ(outer.calls, 1);
  EXPECT_EQ(inner.calls, 0) << "fired in the turn it was made";
  App().ProcessEvents(0);
  EXPECT_EQ(inner.calls, 1);
}

// ---------------------------------------------------------------------------
// Idle subscriptions wait for a turn with nothing ready, but never longer
// than two turns.

class HostIdleGateTest : public HostApplicationTest, public ::testing::WithParamInterface<Work> {};

INSTANTIATE_TEST_SUITE_P(Work, HostIdleGateTest, ::testing::Values(Work::kDescriptor, Work::kJob),
                         ::testing::PrintToStringParamName());

TEST_P(HostIdleGateTest, IdleSkipsATurnWithWorkAndFiresOnTheNextIdleTurn) {
  QELCommand* command = NewCommand();
  Probe idle, endOfTurn, watch;
  int jobs = 0;
  ASSERT_EQ(Subscribe(kIdle, command, idle), 0);
  ASSERT_EQ(Subscribe(kEndOfTurn, command, endOfTurn), 0);
  Source source = Open(SourceKind::kPipe);
  watch.action = [&](Probe&) { Drain(source.watched); };
  ASSERT_EQ(Watch(source.watched, command, watch), 0);

  for (int round = 1; round <= 2; ++round) {
    if (GetParam() == Work::kDescriptor) {
      MakeReadable(source, false);
    } else {
      ASSERT_EQ(App().Messenger()->Send(&jobs, &CountJob), 0);
    }
    App().ProcessEvents(0);
    EXPECT_EQ(watch.calls + jobs, round);
    EXPECT_EQ(endOfTurn.calls, 2 * round - 1);
    EXPECT_EQ(idle.calls, round - 1) << "idle fired on a turn that had work";

    App().ProcessEvents(0);
    EXPECT_EQ(endOfTurn.calls, 2 * round);
    EXPECT_EQ(idle.calls, round);
  }
}

// Subscriptions made while the turn runs its descriptors or jobs: an
// end-of-turn one fires at the end of that turn, an idle one waits for a
// turn with nothing to do.
TEST_P(HostIdleGateTest, MadeDuringTheTurnFireByTheirKind) {
  QELCommand* command = NewCommand();
  Probe endOfTurn, idle, watch;
  auto subscribeBoth = [&] {
    EXPECT_EQ(Subscribe(kEndOfTurn, command, endOfTurn), 0);
    EXPECT_EQ(Subscribe(kIdle, command, idle), 0);
  };
  Source source = Open(SourceKind::kPipe);
  watch.action = [&](Probe&) {
    Drain(source.watched);
    subscribeBoth();
  };
  struct Job {
    decltype(subscribeBoth)* subscribe;
  } job{&subscribeBoth};
  if (GetParam() == Work::kDescriptor) {
    ASSERT_EQ(Watch(source.watched, command, watch), 0);
    MakeReadable(source, false);
  } else {
    ASSERT_EQ(
        App().Messenger()->Send(&job, [](void* data) { (*static_cast<Job*>(data)->subscribe)(); }),
        0);
  }
  App().ProcessEvents(0);
  EXPECT_EQ(endOfTurn.calls, 1) << "made before the subscriptions ran, it fires this turn";
  EXPECT_EQ(idle.calls, 0);
  App().ProcessEvents(0);
  EXPECT_EQ(endOfTurn.calls, 2);
  EXPECT_EQ(idle.calls, 1);
}

// Regression: in a loop that always had work, an idle subscription never
// fired, and whatever waited on it piled up turn after turn. Made before the
// first turn, it now fires on the second and then on every second turn.
TEST_P(HostIdleGateTest, IdleIsNotStarvedByALoopThatAlwaysHasWork) {
  QELCommand* command = NewCommand();
  Probe idle, watch;
  int jobs = 0;
  ASSERT_EQ(Subscribe(kIdle, command, idle), 0);
  if (GetParam() == Work::kDescriptor) {
    Source source = ReadablePipe();  // never drained: ready on every turn
    ASSERT_EQ(Watch(source.watched, command, watch), 0);
  }
  constexpr int kTurns = 10;
  std::vector<int> callsAfterEachTurn;
  for (int turn = 1; turn <= kTurns; ++turn) {
    if (GetParam() == Work::kJob) {
      ASSERT_EQ(App().Messenger()->Send(&jobs, &CountJob), 0);
    }
    App().ProcessEvents(0);
    callsAfterEachTurn.push_back(idle.calls);
  }
  EXPECT_EQ(callsAfterEachTurn, (std::vector<int>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5}));
  EXPECT_EQ(watch.calls + jobs, kTurns) << "a turn had no work";
}

// Pairs of subscriptions under one command, one of each kind, each callback
// withdrawing the subscription it was called for, and some callbacks making
// new pairs: every subscription made is called back exactly once.
TEST_F(HostApplicationTest, PairsUnderOneCommandAreEachCalledBackOnce) {
  QELCommand* command = NewCommand();
  std::vector<std::unique_ptr<Probe>> probes;
  std::function<void()> makePair;
  int pairsLeftToMake = 0;
  makePair = [&] {
    for (int kind : {kEndOfTurn, kIdle}) {
      probes.push_back(std::make_unique<Probe>());
      Probe& probe = *probes.back();
      probe.id = kind;
      probe.action = [&, kind](Probe& self) {
        EXPECT_EQ(self.value, kind);
        EXPECT_EQ(App().RemoveSubscribe(kind, command), 0);
        // Some callbacks defer again, as a busy receiver does.
        if (kind == kEndOfTurn && pairsLeftToMake > 0) {
          --pairsLeftToMake;
          makePair();
        }
      };
      EXPECT_EQ(Subscribe(kind, command, probe), 0);
    }
  };
  for (int i = 0; i < 3; ++i) makePair();
  pairsLeftToMake = 4;

  // A first turn with work, so that the idle ones wait a turn.
  Source source = ReadablePipe();
  Probe watch;
  watch.action = [&](Probe&) { Drain(source.watched); };
  ASSERT_EQ(Watch(source.watched, command, watch), 0);

  for (int turn = 0; turn < 10; ++turn) App().ProcessEvents(0);
  EXPECT_EQ(probes.size(), 2u * (3 + 4));
  for (const auto& probe : probes) EXPECT_EQ(probe->calls, 1) << "kind " << probe->id;
  EXPECT_EQ(App().SubscriptionCount(), 0);
}

}  // namespace
