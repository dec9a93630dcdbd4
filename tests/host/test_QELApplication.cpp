#include "QELApplication.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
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

using apptest::CountedCommand;
using apptest::HostApplicationTest;
using apptest::kEndOfTurn;
using apptest::kIdle;
using apptest::MakeCounted;
using apptest::MakeReadable;
using apptest::OnProbe;
using apptest::Probe;
using apptest::Source;
using apptest::SourceKind;
using hosttest::CountJob;
using hosttest::Drain;
using hosttest::MakeCommand;
using hosttest::Watchdog;

// An action that runs `once` at the probe's first call and never again.
std::function<void(Probe&)> AtFirstCall(std::function<void()> once) {
  return [once = std::move(once)](Probe& self) {
    if (self.calls == 1) once();
  };
}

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

enum class Work { kDescriptor, kJob };

void PrintTo(Work work, std::ostream* out) {
  *out << (work == Work::kDescriptor ? "ReadyDescriptor" : "MessengerJob");
}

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

// ---------------------------------------------------------------------------
// Descriptor watches, on a pipe and on an eventfd.

class HostDescriptorTest : public HostApplicationTest,
                           public ::testing::WithParamInterface<SourceKind> {
 protected:
  bool IsEventFd() const { return GetParam() == SourceKind::kEventFd; }
  Source OpenReadable() {
    Source source = Open(GetParam());
    MakeReadable(source, IsEventFd());
    return source;
  }
};

INSTANTIATE_TEST_SUITE_P(Sources, HostDescriptorTest,
                         ::testing::Values(SourceKind::kPipe, SourceKind::kEventFd),
                         ::testing::PrintToStringParamName());

TEST_P(HostDescriptorTest, FiresOnEveryTurnWhileReadable) {
  QELCommand* command = NewCommand();
  Source source = Open(GetParam());
  Probe probe;
  ASSERT_EQ(Watch(source.watched, command, probe), 0);
  EXPECT_EQ(App().ProcessEvents(0), 0);
  EXPECT_EQ(probe.calls, 0) << "fired while not readable";

  MakeReadable(source, IsEventFd());
  EXPECT_EQ(App().ProcessEvents(0), 1);
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(probe.command, command);
  EXPECT_EQ(probe.value, source.watched);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 2) << "a descriptor left readable must fire again";

  Drain(source.watched);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(App().RemoveFileDescriptor(source.watched, command), 0);
  EXPECT_EQ(App().RemoveFileDescriptor(source.watched, command), -1);
}

TEST_P(HostDescriptorTest, WatchesAreKeyedByDescriptorAndCommand) {
  QELCommand* first = NewCommand("first");
  QELCommand* second = NewCommand("second");
  Source source = OpenReadable();
  Probe a, b, replacement;
  ASSERT_EQ(Watch(source.watched, first, a), 0);
  ASSERT_EQ(Watch(source.watched, second, b), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(a.calls, 1);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(a.command, first);
  EXPECT_EQ(b.command, second);

  // Same pair again: replaces, does not add.
  ASSERT_EQ(Watch(source.watched, second, replacement), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(replacement.calls, 1);

  // Ending one pair leaves the other watching the same descriptor.
  EXPECT_EQ(App().RemoveFileDescriptor(source.watched, first), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(a.calls, 2);
  EXPECT_EQ(replacement.calls, 2);
  EXPECT_EQ(App().RemoveFileDescriptor(source.watched, first), -1);
}

TEST_P(HostDescriptorTest, CallbackMayEndItsOwnWatchAndCloseItsDescriptor) {
  QELCommand* command = NewCommand();
  Source closing = OpenReadable();
  Source staying = OpenReadable();
  Probe self, other;
  self.action = [&](Probe&) {
    EXPECT_EQ(App().RemoveFileDescriptor(closing.watched, command), 0);
    Close(closing.watched);
    if (closing.fed != closing.watched) Close(closing.fed);
  };
  ASSERT_EQ(Watch(closing.watched, command, self), 0);
  ASSERT_EQ(Watch(staying.watched, command, other), 0);
  for (int turn = 0; turn < 3; ++turn) App().ProcessEvents(0);
  EXPECT_EQ(self.calls, 1);
  EXPECT_EQ(other.calls, 3);
}

TEST_P(HostDescriptorTest, WatchEndedByAnotherCallbackDoesNotFireAgain) {
  // Both are ready in the same turn and each ends the other: whichever runs
  // first, the other must not run, in this turn or later.
  QELCommand* command = NewCommand();
  Source one = OpenReadable();
  Source two = OpenReadable();
  Probe a, b;
  a.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveFileDescriptor(two.watched, command), 0); });
  b.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveFileDescriptor(one.watched, command), 0); });
  ASSERT_EQ(Watch(one.watched, command, a), 0);
  ASSERT_EQ(Watch(two.watched, command, b), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(a.calls + b.calls, 1);
  const int survivor = a.calls == 1 ? 0 : 1;
  App().ProcessEvents(0);
  App().ProcessEvents(0);
  EXPECT_EQ(survivor == 0 ? a.calls : b.calls, 3);
  EXPECT_EQ(survivor == 0 ? b.calls : a.calls, 0);
}

TEST_P(HostDescriptorTest, WatchOfSameDescriptorEndedByAnotherCallbackDoesNotFire) {
  QELCommand* first = NewCommand("first");
  QELCommand* second = NewCommand("second");
  Source source = OpenReadable();
  Probe a, b;
  a.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveFileDescriptor(source.watched, second), 0); });
  b.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveFileDescriptor(source.watched, first), 0); });
  ASSERT_EQ(Watch(source.watched, first, a), 0);
  ASSERT_EQ(Watch(source.watched, second, b), 0);
  App().ProcessEvents(0);
  App().ProcessEvents(0);
  EXPECT_EQ(a.calls + b.calls, 2);
  EXPECT_TRUE(a.calls == 0 || b.calls == 0) << "a: " << a.calls << ", b: " << b.calls;
}

TEST_F(HostApplicationTest, DescriptorsThatCannotBeWatchedAreRefused) {
  QELCommand* command = NewCommand();
  Probe probe;
  EXPECT_EQ(Watch(-1, command, probe), -1);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(Watch(ends[0], command, probe), -1) << "a closed descriptor";
  EXPECT_EQ(App().RemoveFileDescriptor(ends[0], command), -1);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 0);
}

// A descriptor number closed and then given to a new pipe, watched again
// under the same command, for each way of ending the first watch.
enum class Ending { kRemoveThenClose, kCloseThenRemove, kCloseOnly };

void PrintTo(Ending ending, std::ostream* out) {
  switch (ending) {
    case Ending::kRemoveThenClose:
      *out << "RemoveThenClose";
      break;
    case Ending::kCloseThenRemove:
      *out << "CloseThenRemove";
      break;
    case Ending::kCloseOnly:
      *out << "CloseOnlyThenReAdd";
      break;
  }
}

class HostReusedDescriptorTest : public HostApplicationTest,
                                 public ::testing::WithParamInterface<Ending> {};

INSTANTIATE_TEST_SUITE_P(Endings, HostReusedDescriptorTest,
                         ::testing::Values(Ending::kRemoveThenClose, Ending::kCloseThenRemove,
                                           Ending::kCloseOnly),
                         ::testing::PrintToStringParamName());

TEST_P(HostReusedDescriptorTest, NewDescriptorWithTheSameNumberFires) {
  QELCommand* command = NewCommand();
  Source old = ReadablePipe();
  const int number = old.watched;
  Probe before, after;
  before.action = [&](Probe&) { Drain(number); };
  ASSERT_EQ(Watch(number, command, before), 0);
  App().ProcessEvents(0);
  ASSERT_EQ(before.calls, 1);

  if (GetParam() == Ending::kRemoveThenClose) {
    EXPECT_EQ(App().RemoveFileDescriptor(number, command), 0);
  }
  Close(old.watched);
  Close(old.fed);
  if (GetParam() == Ending::kCloseThenRemove) {
    EXPECT_EQ(App().RemoveFileDescriptor(number, command), 0);
  }
  App().ProcessEvents(0);

  // Give the number to a new pipe.
  Source fresh = Open(SourceKind::kPipe);
  if (fresh.watched != number) {
    ASSERT_EQ(::dup3(fresh.watched, number, O_CLOEXEC), number);
    Close(fresh.watched);
    _fds.push_back(number);
    fresh.watched = number;
  }

  ASSERT_EQ(Watch(number, command, after), 0);
  MakeReadable(fresh, false);
  App().ProcessEvents(0);
  EXPECT_EQ(after.calls, 1) << "the new descriptor under the old number does not fire";
  EXPECT_EQ(before.calls, 1);
}

// ---------------------------------------------------------------------------
// The backend descriptor and timeout, which another event loop waits on.

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The backend descriptor is readable exactly while a turn has work that
// arrived through a descriptor: a watched one, or the messenger's.
class HostBackendDescriptorTest : public HostApplicationTest,
                                  public ::testing::WithParamInterface<Work> {
 protected:
  // Gives the loop work of the kind under test, which `probe` takes.
  void Give(Probe& probe) {
    if (GetParam() == Work::kDescriptor) {
      const Source source = ReadablePipe();
      probe.action = [fd = source.watched](Probe&) { Drain(fd); };
      ASSERT_EQ(Watch(source.watched, NewCommand(), probe), 0);
    } else {
      ASSERT_EQ(App().Messenger()->Send(&probe, [](void* data) { OnProbe(nullptr, 0, data); }), 0);
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Work, HostBackendDescriptorTest,
                         ::testing::Values(Work::kDescriptor, Work::kJob),
                         ::testing::PrintToStringParamName());

// Twice, since the messenger's descriptor is never read: work that comes
// after a turn must make the backend readable again.
TEST_P(HostBackendDescriptorTest, ReadableExactlyWhileATurnHasWork) {
  const int backend = App().BackendDescriptor();
  ASSERT_GE(backend, 0);
  EXPECT_FALSE(Readable(backend)) << "readable with nothing to do";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Probe probe;
    Give(probe);
    EXPECT_TRUE(Readable(backend)) << "not readable with work waiting";
    EXPECT_EQ(App().BackendTimeout(), -1) << "only the descriptor brings this work";
    EXPECT_EQ(App().ProcessEvents(0), 1);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_FALSE(Readable(backend)) << "readable after the turn took the work";
  }
}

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
// The slow-callback warning.

enum class SlowKind { kDescriptor, kJob, kEndOfTurnSubscription, kIdleSubscription };

struct SlowCase {
  const char* name;
  SlowKind kind;
  const char* what;   // how the line names the callback
  const char* phase;  // the phase the line names
};

const SlowCase kSlowCases[] = {
    {"Descriptor", SlowKind::kDescriptor, ": descriptor ", "descriptors"},
    {"Job", SlowKind::kJob, ": messenger job ran ", "messenger jobs"},
    {"EndOfTurn", SlowKind::kEndOfTurnSubscription, ": end-of-turn subscription ran ",
     "subscriptions"},
    {"Idle", SlowKind::kIdleSubscription, ": idle subscription ran ", "subscriptions"},
};

// Whether the callback sleeps past the threshold or stays well below it.
struct SlowSide {
  const char* name;
  const char* thresholdMs;
  int sleepMs;
  int lines;
};

const SlowSide kSlowSides[] = {{"Past", "5", 20, 1}, {"Below", "60000", 1, 0}};

int CountLines(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

class HostSlowCallbackTest : public HostApplicationTest,
                             public ::testing::WithParamInterface<std::tuple<SlowCase, SlowSide>> {
 protected:
  // The threshold is read when the main application is made.
  void Remake(const char* thresholdMs) {
    _app.reset();
    ::setenv("QEL_WARN_SLOW_MS", thresholdMs, 1);
    _app = std::make_unique<QELApplication>("host-test");
    ::unsetenv("QEL_WARN_SLOW_MS");
  }
};

INSTANTIATE_TEST_SUITE_P(Slow, HostSlowCallbackTest,
                         ::testing::Combine(::testing::ValuesIn(kSlowCases),
                                            ::testing::ValuesIn(kSlowSides)),
                         [](const ::testing::TestParamInfo<std::tuple<SlowCase, SlowSide>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  std::get<1>(param.param).name;
                         });

TEST_P(HostSlowCallbackTest, OneLineForACallbackPastTheThresholdNoneBelow) {
  // Not a structured binding: the lambdas below capture `slow`.
  const auto& slow = std::get<0>(GetParam());
  const auto& side = std::get<1>(GetParam());
  Remake(side.thresholdMs);
  QELCommand* command = NewCommand("slow");
  Probe probe;
  const int sleepMs = side.sleepMs;
  const auto nap = [sleepMs] { std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs)); };
  Source source = ReadablePipe();
  switch (slow.kind) {
    case SlowKind::kDescriptor:
      probe.action = [&](Probe&) {
        Drain(source.watched);
        nap();
      };
      ASSERT_EQ(Watch(source.watched, command, probe), 0);
      break;
    case SlowKind::kJob: {
      static std::function<void()> job;
      job = nap;
      ASSERT_EQ(App().Messenger()->Send(nullptr, [](void*) { job(); }), 0);
      break;
    }
    case SlowKind::kEndOfTurnSubscription:
    case SlowKind::kIdleSubscription:
      probe.action = [&](Probe&) {
        nap();
        App().RemoveSubscribe(slow.kind == SlowKind::kIdleSubscription ? kIdle : kEndOfTurn,
                              command);
      };
      ASSERT_EQ(
          Subscribe(slow.kind == SlowKind::kIdleSubscription ? kIdle : kEndOfTurn, command, probe),
          0);
      break;
  }
  testing::internal::CaptureStderr();
  for (int turn = 0; turn < 4; ++turn) App().ProcessEvents(0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(err, "slow main-thread callback: "), side.lines) << err;
  EXPECT_EQ(CountLines(err, slow.what), side.lines) << err;
  EXPECT_EQ(CountLines(err, std::string("in the ") + slow.phase + " phase\n"), side.lines) << err;
}

// A subscription may outlive its command (a deferral's record does once
// its queue's sender is gone): the warning must not look inside it.
TEST_F(HostApplicationTest, SlowLineForASubscriptionWhoseCommandIsGoneReadsNothingOfIt) {
  _app.reset();
  ::setenv("QEL_WARN_SLOW_MS", "5", 1);
  _app = std::make_unique<QELApplication>("host-test");
  ::unsetenv("QEL_WARN_SLOW_MS");
  QELCommand* gone = MakeCommand("gone");
  Probe probe;
  probe.action = [](Probe& self) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QELApplication::MainApplication()->RemoveSubscribe(kEndOfTurn, self.command);
  };
  ASSERT_EQ(Subscribe(kEndOfTurn, gone, probe), 0);
  QELCleaner::DeleteOnTransactionEnd(gone);
  QELCleaner::EndTransaction();
  testing::internal::CaptureStderr();
  App().ProcessEvents(0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(CountLines(err, ": end-of-turn subscription ran "), 1) << err;
}

TEST_F(HostApplicationTest, SlowCallbackWarningIsOffWithoutTheVariableOrWithAnInvalidOne) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "-3", "ten", "5ms"}) {
    _app.reset();
    if (value) ::setenv("QEL_WARN_SLOW_MS", value, 1);
    _app = std::make_unique<QELApplication>("host-test");
    ::unsetenv("QEL_WARN_SLOW_MS");
    ASSERT_EQ(
        App().Messenger()->Send(
            nullptr, [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }),
        0);
    testing::internal::CaptureStderr();
    App().ProcessEvents(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << (value ? value : "(unset)");
  }
}

// ---------------------------------------------------------------------------
// The turn's budget: past it, a turn runs no further callback and ends with
// the rest still due; the next turn does not wait.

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
  static void RunFor(std::chrono::microseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
    while (std::chrono::steady_clock::now() < end) {
    }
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
  const auto slow = [](Probe&) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
    while (std::chrono::steady_clock::now() < end) {
    }
  };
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
