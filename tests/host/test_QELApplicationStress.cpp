/*
 * Drives the application's loop on the main thread while other threads quit it, hand it commands
 * to destroy or send it jobs. Each test joins its threads before it checks the results, so the
 * final counts are read with no other thread still at work. Where a lost wake-up could block the
 * loop for good, a watchdog is there to turn the hang into a failure.
 */
#include "QELApplication.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplicationTestSupport.h"
#include "QELCommand.h"
#include "QELThrWinMessenger.h"

namespace {

using apptest::CountedCommand;
using apptest::HostApplicationTest;
using apptest::kEndOfTurn;
using apptest::MakeCounted;
using apptest::Probe;
using hosttest::AwaitDescriptorWait;
using hosttest::Watchdog;

class HostApplicationStressTest : public HostApplicationTest {};

TEST_F(HostApplicationStressTest, QuitFromAnotherThreadEndsRun) {
  // The loop is blocked in its wait when Quit comes: the first turn's
  // subscription withdraws itself, and nothing else is pending.
  QELCommand* command = NewCommand();
  // Set from the first turn's callback, so the other thread cannot quit a loop that has not
  // started.
  std::atomic<bool> running{false};
  Probe first;
  first.action = [&](Probe&) {
    EXPECT_EQ(App().RemoveSubscribe(kEndOfTurn, command), 0);
    running = true;
  };
  ASSERT_EQ(Subscribe(kEndOfTurn, command, first), 0);
  Watchdog watchdog(App());
  QELApplication* app = &App();
  // Taken here because gettid inside the new thread would give that thread's own id.
  const pid_t mainThread = ::gettid();
  std::thread quitter([&running, app, mainThread] {
    while (!running) std::this_thread::yield();
    // The flag shows only that the callback ran, not that the loop has gone on to its wait.
    AwaitDescriptorWait(mainThread);
    app->Quit();
  });
  App().Run();
  quitter.join();
  EXPECT_FALSE(watchdog.Fired()) << "Quit from another thread did not wake the loop";
  EXPECT_EQ(first.calls, 1);
}

TEST_F(HostApplicationStressTest, CommandsHandedOverFromOtherThreadsAreDestroyedOnTheMainThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&finished] {
      for (int i = 0; i < kPerThread; ++i) {
        CountedCommand* command = MakeCounted("worker");
        if (command == nullptr) {
          // Not a fatal assertion: that would return from the lambda before the thread is counted
          // as finished, and the main loop below would never end.
          ADD_FAILURE() << "no command made";
        } else if (i % 2 == 0) {
          // Even rounds use the cleaner and odd ones the command's own request, 250 each per
          // thread, 2000 commands in all.
          QELCleaner::DeleteOnTransactionEnd(command);
        } else {
          command->RequestDelayedDestruction();
        }
      }
      finished.fetch_add(1);
    });
  }
  while (finished < kThreads) App().ProcessEvents(1);
  for (std::thread& thread : threads) thread.join();
  // Takes in what was handed over after the loop's last turn began.
  App().ProcessEvents(0);
  EXPECT_EQ(CountedCommand::destroyed, kThreads * kPerThread);
  EXPECT_EQ(CountedCommand::offMainThread, 0);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
}

// A turn that polls before it sleeps still runs what another thread sends
// during the poll, and what comes after it ends.
TEST_F(HostApplicationStressTest, IdleSpinRunsWorkSentDuringAndAfterIt) {
  ASSERT_EQ(App().SetIdleSpin(20000), 0);  // 20 ms
  // Needs no atomic: the sender passes only its address, and the jobs change it on the main thread
  // during a turn.
  int count = 0;
  Watchdog watchdog(App());
  QELThrWinMessenger* messenger = App().Messenger();
  std::thread sender([messenger, &count] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // during the spin
    EXPECT_EQ(messenger->Send(&count, &hosttest::CountJob), 0);
    // The second job comes about 62 ms after the start, well past a 20 ms spin even if the first
    // job at 2 ms started a new one.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // after it, while asleep
    EXPECT_EQ(messenger->Send(&count, &hosttest::CountJob), 0);
  });
  while (count < 2 && !watchdog.Fired()) App().ProcessEvents(-1);
  sender.join();
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_EQ(count, 2);
}

}  // namespace
