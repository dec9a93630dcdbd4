// Tests of the application's descriptor watches, and of the backend
// descriptor through which another event loop waits on it.
#include "QELApplication.h"

#include <fcntl.h>
#include <unistd.h>

#include <ostream>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplicationTestSupport.h"
#include "QELCommand.h"
#include "QELThrWinMessenger.h"

namespace {

using apptest::AtFirstCall;
using apptest::HostApplicationTest;
using apptest::MakeReadable;
using apptest::OnProbe;
using apptest::Probe;
using apptest::Readable;
using apptest::Source;
using apptest::SourceKind;
using apptest::Work;
using hosttest::Drain;

// ---------------------------------------------------------------------------
// Descriptor watches, on a pipe and on an eventfd.

class HostDescriptorTest : public HostApplicationTest,
                           public ::testing::WithParamInterface<SourceKind> {
 protected:
  // The flag that MakeReadable takes next to the source: true for an eventfd, false for a pipe.
  bool IsEventFd() const { return GetParam() == SourceKind::kEventFd; }
  // The source is readable before it is returned, so a watch put on it is due in the very next
  // turn.
  Source OpenReadable() {
    Source source = Open(GetParam());
    MakeReadable(source, IsEventFd());
    return source;
  }
};

INSTANTIATE_TEST_SUITE_P(Sources, HostDescriptorTest,
                         ::testing::Values(SourceKind::kPipe, SourceKind::kEventFd),
                         ::testing::PrintToStringParamName());

// The probe has no action and so never reads the source. That leaves the descriptor readable from
// turn to turn, which is what lets the second turn show that readiness is reported again and not
// just once per write.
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

  // The watch is still registered here, so the count staying at 2 is due to the empty descriptor
  // and not to a removal.
  Drain(source.watched);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 2);
  EXPECT_EQ(App().RemoveFileDescriptor(source.watched, command), 0);
  // The pair is already gone, so a second removal finds nothing and gives -1.
  EXPECT_EQ(App().RemoveFileDescriptor(source.watched, command), -1);
}

// Nothing drains the source, so each live watch gains one call a turn. Over the three turns a goes
// 1, 2, 2, b stays at 1 once replaced, and replacement goes 0, 1, 2.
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
    // The watch ends while the number still names the open descriptor; the close comes after.
    EXPECT_EQ(App().RemoveFileDescriptor(closing.watched, command), 0);
    Close(closing.watched);
    // Where one descriptor serves as both ends, fed equals watched and is already closed by now; a
    // pipe has a separate write end that still needs closing.
    if (closing.fed != closing.watched) Close(closing.fed);
  };
  ASSERT_EQ(Watch(closing.watched, command, self), 0);
  ASSERT_EQ(Watch(staying.watched, command, other), 0);
  // The first turn runs both callbacks, and the two after it only the one still watched: 1 call
  // against 3.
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
  // The removal is tried at the first call only. The survivor is called again in later turns, when
  // the other pair is gone and a removal would give -1 and fail the expectation.
  a.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveFileDescriptor(two.watched, command), 0); });
  b.action = AtFirstCall([&] { EXPECT_EQ(App().RemoveFileDescriptor(one.watched, command), 0); });
  ASSERT_EQ(Watch(one.watched, command, a), 0);
  ASSERT_EQ(Watch(two.watched, command, b), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(a.calls + b.calls, 1);
  // 0 stands for a and 1 for b. The test does not assume which of two ready descriptors is served
  // first, so it finds out from the counts.
  const int survivor = a.calls == 1 ? 0 : 1;
  App().ProcessEvents(0);
  App().ProcessEvents(0);
  // One call in the turn that ended the other watch, then one in each of the two turns after it.
  EXPECT_EQ(survivor == 0 ? a.calls : b.calls, 3);
  EXPECT_EQ(survivor == 0 ? b.calls : a.calls, 0);
}

// Here both watches hang on one descriptor, so the same readiness makes both due. Ending the
// second from the first's callback must still stop it within that turn.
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
  // The sum alone is not enough: if both ran in the first turn, each would end the other and the
  // sum would also be 2, as 1 and 1. One of them must have no calls at all.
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
  // The number was valid a moment ago and now names nothing, so the refusal cannot rest on the
  // sign of the number as it could for -1.
  EXPECT_EQ(Watch(ends[0], command, probe), -1) << "a closed descriptor";
  // A refused watch leaves no registration behind, so there is nothing to remove.
  EXPECT_EQ(App().RemoveFileDescriptor(ends[0], command), -1);
  App().ProcessEvents(0);
  EXPECT_EQ(probe.calls, 0);
}

// A descriptor number closed and then given to a new pipe, watched again
// under the same command, for each way of ending the first watch.
enum class Ending { kRemoveThenClose, kCloseThenRemove, kCloseOnly };

// GoogleTest finds this overload through the namespace of Ending, and PrintToStringParamName makes
// the end of each test's name from it. The texts must therefore differ from each other and hold
// only letters, digits and underscores.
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
  // Draining keeps the first watch quiet after its one call, so a later rise in before.calls would
  // mean the old callback was run for the new pipe.
  before.action = [&](Probe&) { Drain(number); };
  ASSERT_EQ(Watch(number, command, before), 0);
  App().ProcessEvents(0);
  ASSERT_EQ(before.calls, 1);

  // With kCloseOnly neither this branch nor the one after the close is taken, so the first watch
  // is still registered when the number is watched again.
  if (GetParam() == Ending::kRemoveThenClose) {
    EXPECT_EQ(App().RemoveFileDescriptor(number, command), 0);
  }
  Close(old.watched);
  Close(old.fed);
  if (GetParam() == Ending::kCloseThenRemove) {
    // The removal succeeds although the number is closed by now: the close by itself does not end
    // the registration.
    EXPECT_EQ(App().RemoveFileDescriptor(number, command), 0);
  }
  // A turn runs while the number names nothing, before it is used again.
  App().ProcessEvents(0);

  // Give the number to a new pipe.
  Source fresh = Open(SourceKind::kPipe);
  // The system gives out the lowest free number, which need not be this one. If number is 7 and
  // the new read end is 5, dup3 makes 7 a copy of 5, and 5 is then closed. The test also keeps
  // dup3 from being called with two equal numbers, which it refuses.
  if (fresh.watched != number) {
    ASSERT_EQ(::dup3(fresh.watched, number, O_CLOEXEC), number);
    Close(fresh.watched);
    // The number came from dup3 and not from Open, so it is entered in the fixture's list by hand.
    _fds.push_back(number);
    fresh.watched = number;
  }

  // For kCloseOnly this is the same pair as the watch never removed, yet the number now names
  // another pipe. Replacing the callback alone would not do; the new pipe itself has to be waited
  // on.
  ASSERT_EQ(Watch(number, command, after), 0);
  MakeReadable(fresh, false);
  App().ProcessEvents(0);
  EXPECT_EQ(after.calls, 1) << "the new descriptor under the old number does not fire";
  EXPECT_EQ(before.calls, 1);
}

// ---------------------------------------------------------------------------
// The backend descriptor, which another event loop waits on.

// The backend descriptor is readable exactly while a turn has work that
// arrived through a descriptor: a watched one, or the messenger's.
class HostBackendDescriptorTest : public HostApplicationTest,
                                  public ::testing::WithParamInterface<Work> {
 protected:
  // Gives the loop work of the kind under test, which `probe` takes.
  void Give(Probe& probe) {
    if (GetParam() == Work::kDescriptor) {
      const Source source = ReadablePipe();
      // The descriptor is captured by value because source is gone when the callback runs. Without
      // the drain the pipe would keep the backend readable after the turn.
      probe.action = [fd = source.watched](Probe&) { Drain(fd); };
      ASSERT_EQ(Watch(source.watched, NewCommand(), probe), 0);
    } else {
      // The job carries the probe's address, so the probe must live until the turn that runs it. A
      // job has no command or descriptor, hence the null and the 0.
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
    // A timeout of -1 sets no limit on the other loop's wait, so the readable descriptor alone
    // must wake it.
    EXPECT_EQ(App().BackendTimeout(), -1) << "only the descriptor brings this work";
    // In the second round the first round's watch is still registered, but its pipe is drained, so
    // the count is again 1.
    EXPECT_EQ(App().ProcessEvents(0), 1);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_FALSE(Readable(backend)) << "readable after the turn took the work";
  }
}

}  // namespace
