// Tests of the line the application writes for a callback that runs past
// the threshold that QEL_WARN_SLOW_MS sets.
#include "QELApplication.h"

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplicationTestSupport.h"
#include "QELCommand.h"
#include "QELThrWinMessenger.h"

namespace {

using apptest::HostApplicationTest;
using apptest::kEndOfTurn;
using apptest::kIdle;
using apptest::Probe;
using apptest::Source;
using hosttest::Drain;
using hosttest::MakeCommand;

// ---------------------------------------------------------------------------
// The slow-callback warning.

enum class SlowKind { kDescriptor, kJob, kEndOfTurnSubscription, kIdleSubscription };

// The texts are matched as plain substrings of the captured output, so their colons and spaces
// count.
struct SlowCase {
  const char* name;
  SlowKind kind;
  const char* what;   // how the line names the callback
  const char* phase;  // the phase the line names
};

// Both subscription kinds run in the same phase, so only the third column tells their lines apart.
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
  // How often each expected text must occur in the captured output.
  int lines;
};

// A 20 ms sleep is surely past 5 ms, since sleep_for never returns early; against 60000 ms, even a
// badly loaded machine keeps the 1 ms sleep below.
const SlowSide kSlowSides[] = {{"Past", "5", 20, 1}, {"Below", "60000", 1, 0}};

// Counts occurrences, which equals lines only while a line holds the text at most once. The search
// resumes one character after each match, so overlapping ones count too: "aa" occurs twice in
// "aaa".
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
    // Destroyed first, because assigning over it would construct the new application while the old
    // one still exists.
    _app.reset();
    ::setenv("QEL_WARN_SLOW_MS", thresholdMs, 1);
    _app = std::make_unique<QELApplication>("host-test");
    ::unsetenv("QEL_WARN_SLOW_MS");
  }
};

// Four kinds times two sides give eight tests, with names such as "DescriptorPast" and
// "IdleBelow".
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
  // Must precede the registrations below, which would otherwise go to the application that is
  // replaced.
  Remake(side.thresholdMs);
  QELCommand* command = NewCommand("slow");
  Probe probe;
  const int sleepMs = side.sleepMs;
  // Captures by value, because the job case copies it into a static that outlives this test body.
  const auto nap = [sleepMs] { std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs)); };
  Source source = ReadablePipe();
  switch (slow.kind) {
    case SlowKind::kDescriptor:
      // Without the drain the pipe would stay readable, and each of the four turns would call back
      // and add a line.
      probe.action = [&](Probe&) {
        Drain(source.watched);
        nap();
      };
      ASSERT_EQ(Watch(source.watched, command, probe), 0);
      break;
    case SlowKind::kJob: {
      // Static so that the captureless lambda given to Send can reach it. It is assigned
      // separately because a static's initializer would run only for the first job case.
      static std::function<void()> job;
      job = nap;
      ASSERT_EQ(App().Messenger()->Send(nullptr, [](void*) { job(); }), 0);
      break;
    }
    case SlowKind::kEndOfTurnSubscription:
    case SlowKind::kIdleSubscription:
      // Withdraws itself, or it would fire again on later turns and write more than one line.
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
  // The turns after the first would expose a callback that runs, or is reported, twice.
  for (int turn = 0; turn < 4; ++turn) App().ProcessEvents(0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(err, "slow main-thread callback: "), side.lines) << err;
  EXPECT_EQ(CountLines(err, slow.what), side.lines) << err;
  // The newline pins the phase to the end of the line. For "JobPast", 20 ms against 5 ms, all
  // three counts are 1; for "JobBelow", 1 ms against 60000 ms, all are 0.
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
  // The command pointer serves only as the key for the withdrawal; its object no longer exists by
  // then.
  probe.action = [](Probe& self) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    QELApplication::MainApplication()->RemoveSubscribe(kEndOfTurn, self.command);
  };
  ASSERT_EQ(Subscribe(kEndOfTurn, gone, probe), 0);
  // Comes after Subscribe and before the turn, so that the subscription is called back with its
  // command already destroyed.
  QELCleaner::DeleteOnTransactionEnd(gone);
  QELCleaner::EndTransaction();
  testing::internal::CaptureStderr();
  App().ProcessEvents(0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(probe.calls, 1);
  EXPECT_EQ(CountLines(err, ": end-of-turn subscription ran "), 1) << err;
}

TEST_F(HostApplicationTest, SlowCallbackWarningIsOffWithoutTheVariableOrWithAnInvalidOne) {
  // A null pointer stands for the unset variable; the cast gives the list one element type.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "-3", "ten", "5ms"}) {
    _app.reset();
    if (value) ::setenv("QEL_WARN_SLOW_MS", value, 1);
    _app = std::make_unique<QELApplication>("host-test");
    ::unsetenv("QEL_WARN_SLOW_MS");
    // Were "0" or "-3" taken as a threshold, this 2 ms job would be past it and write a line.
    ASSERT_EQ(
        App().Messenger()->Send(
            nullptr, [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }),
        0);
    testing::internal::CaptureStderr();
    App().ProcessEvents(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << (value ? value : "(unset)");
  }
}

}  // namespace
