#include "QELRunOnMainThread.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplication.h"
#include "QELRunOnMainThreadTestSupport.h"
#include "QELThreads.h"

namespace {

using closuretest::Fate;
using closuretest::Token;
using hosttest::Watchdog;

using Entry = std::pair<int, int>;  // a closure's sender, and its rank among the sender's

// `value` 32 times: a capture too large for the closure's block.
std::array<int, 32> Copies(int value) {
  std::array<int, 32> copies{};
  copies.fill(value);
  return copies;
}

// Queues a closure that writes down that it ran and appends `entry` to
// `log` when there is one; a large one, held on the heap, when `large`.
// Any thread; `log` is the main thread's.
int Send(Token token, bool large, std::vector<Entry>* log, Entry entry) {
  if (large)
    return QELRunOnMainThread(
        [token = std::move(token), log, sender = entry.first, copies = Copies(entry.second)] {
          token.Get()->Ran();
          if (log) log->emplace_back(sender, copies.back());
        });
  return QELRunOnMainThread([token = std::move(token), log, entry] {
    token.Get()->Ran();
    if (log) log->push_back(entry);
  });
}

// Senders race the loop, each with closures of its own, small and large by
// turns: every closure runs once, on the main thread, in its sender's order,
// and is destroyed there once.
TEST(RunOnMainThreadStressTest, ClosuresFromSeveralThreadsRunOnceInEachSendersOrder) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 5000;
  QELApplication app("closure-stress");
  std::vector<std::vector<Fate>> fates(kSenders);
  for (std::vector<Fate>& own : fates) own = std::vector<Fate>(kPerSender);
  std::vector<Entry> log;  // main thread only
  log.reserve(kSenders * kPerSender);
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        const int result = Send(Token(&fates[s][i]), i % 3 == 0, &log, {s, i});
        if (result != 0) refused.fetch_add(1);
        if (i % 500 == 0) std::this_thread::yield();
      }
    });
  {
    Watchdog watchdog(app);
    while (log.size() < static_cast<std::size_t>(kSenders * kPerSender) && refused.load() == 0 &&
           !watchdog.Fired())
      app.ProcessEvents(-1);
    EXPECT_FALSE(watchdog.Fired()) << log.size() << " closures ran";
  }
  for (std::thread& sender : senders) sender.join();
  app.ProcessEvents(0);
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::vector<int> next(kSenders, 0);
  for (const auto& [sender, rank] : log) EXPECT_EQ(rank, next[sender]++) << "sender " << sender;
  const QELThreads::ThreadId main = QELThreads::GetCurrentThreadId();
  for (const std::vector<Fate>& own : fates)
    for (const Fate& fate : own) {
      EXPECT_EQ(fate.runs.load(), 1);
      EXPECT_EQ(fate.ranOn.load(), main);
      EXPECT_EQ(fate.destructions.load(), 1);
      EXPECT_EQ(fate.destroyedOn.load(), main);
    }
}

// Senders keep queueing closures while the main thread runs a few turns and
// then destroys the application. Each closure is destroyed once: a refused
// one on its sender's thread and never run; an accepted one on the main
// thread, having run or been dropped at the end.
TEST(RunOnMainThreadStressTest, ClosuresRacingTheEndAreRunOrDestroyedOnce) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 4;
  constexpr int kMostPerSender = 20000;
  constexpr int kRefusalsAfterEnd = 50;
  const QELThreads::ThreadId main = QELThreads::GetCurrentThreadId();
  long accepted = 0;
  long refused = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto app = std::make_unique<QELApplication>("ending");
    std::vector<std::vector<Fate>> fates(kSenders);
    for (std::vector<Fate>& own : fates) own = std::vector<Fate>(kMostPerSender);
    std::vector<std::vector<int>> results(kSenders, std::vector<int>(kMostPerSender, 1));
    std::vector<QELThreads::ThreadId> senderIds(kSenders, 0);
    std::atomic<int> started{0};
    std::atomic<bool> ended{false};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.emplace_back([&, s] {
        senderIds[s] = QELThreads::GetCurrentThreadId();
        started.fetch_add(1);
        int refusedAfterEnd = 0;
        for (int i = 0; i < kMostPerSender && refusedAfterEnd < kRefusalsAfterEnd; ++i) {
          results[s][i] = Send(Token(&fates[s][i]), i % 2 == 1, nullptr, {s, i});
          if (results[s][i] != 0 && ended.load()) ++refusedAfterEnd;
        }
      });
    while (started.load() < kSenders) std::this_thread::yield();
    for (int turn = 0; turn < round % 4; ++turn) app->ProcessEvents(0);
    app.reset();
    ended.store(true);
    for (std::thread& sender : senders) sender.join();

    for (int s = 0; s < kSenders; ++s)
      for (int i = 0; i < kMostPerSender; ++i) {
        const Fate& fate = fates[s][i];
        const int result = results[s][i];
        if (result == 1) {  // never sent: the sender stopped before
          EXPECT_EQ(fate.destructions.load(), 0);
          continue;
        }
        EXPECT_EQ(fate.destructions.load(), 1) << "round " << round << " sender " << s << " " << i;
        if (result == 0) {
          ++accepted;
          EXPECT_EQ(fate.destroyedOn.load(), main);
          EXPECT_LE(fate.runs.load(), 1);
          if (fate.runs.load() == 1) {
            EXPECT_EQ(fate.ranOn.load(), main);
          }
        } else {
          ++refused;
          EXPECT_EQ(result, -1);
          EXPECT_EQ(fate.runs.load(), 0);
          EXPECT_EQ(fate.destroyedOn.load(), senderIds[s]);
        }
      }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
