/*
 * Checks with several threads that there is one shared selector, that the cleaner neither loses a
 * command nor counts it twice, and that a notification is destroyed once. Threads are joined
 * before the final results are read, so plain result slots need no lock.
 */
#include "QELCommand.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELCommandTestSupport.h"

namespace {

using commandtest::CountedNotification;
using commandtest::HostCommandTest;
using commandtest::RecordingCommand;

class HostCommandStressTest : public HostCommandTest {};

TEST_F(HostCommandStressTest, SelectorIsOneCommandForEveryThread) {
  constexpr int kThreads = 8;
  std::vector<QELCommandSelector*> got(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own slot; the vector is sized beforehand and never grows.
      got[t] = QELCommandSelector::GetCommandSelectorInstance();
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(got[0], nullptr);
  for (QELCommandSelector* selector : got) EXPECT_EQ(selector, got[0]);
}

// Threads hand commands over while the main thread ends transactions.
TEST_F(HostCommandStressTest, HandOverWhileTransactionsEnd) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1000;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&finished] {
      for (int i = 0; i < kPerThread; ++i)
        QELCleaner::DeleteOnTransactionEnd(new RecordingCommand("host-worker"));
      finished.fetch_add(1);
    });
  }
  // A plain int is enough, as only the main thread adds to it.
  int destroyed = 0;
  while (finished < kThreads) destroyed += QELCleaner::EndTransaction();
  for (std::thread& thread : threads) thread.join();
  // Takes what was handed over after the loop's last sweep; without it the sum could fall short of
  // 4 * 1000.
  destroyed += QELCleaner::EndTransaction();
  EXPECT_EQ(destroyed, kThreads * kPerThread);
  EXPECT_EQ(RecordingCommand::destroyed, kThreads * kPerThread);
}

// Notifications shared by threads: the last release destroys exactly once.
TEST_F(HostCommandStressTest, NotificationLastReleaseOnAnyThread) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  for (int round = 1; round <= kRounds; ++round) {
    auto* notification = new CountedNotification(round);
    // One reference per thread: 1 from creation and 3 added, so the four releases end at 0 in
    // whichever order they run.
    for (int t = 1; t < kThreads; ++t) notification->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([notification] { notification->Release(); });
    for (std::thread& thread : threads) thread.join();
    // The counter runs on across rounds, so after round 7 it must be 7.
    ASSERT_EQ(CountedNotification::destroyed, round);
  }
}

}  // namespace
