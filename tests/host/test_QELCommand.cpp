#include "QELCommand.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A notification that counts its destructions.
class CountedNotification : public QELNotification {
 public:
  explicit CountedNotification(int value) : QELNotification(value) {}
  ~CountedNotification() override { destroyed.fetch_add(1); }
  static std::atomic<int> destroyed;
};

std::atomic<int> CountedNotification::destroyed{0};

// A command that writes down what reaches it and counts its destructions;
// when destroyed it can hand another command to the cleaner.
class RecordingCommand : public QELCommand {
 public:
  explicit RecordingCommand(const QELString& name, QELCommand* parent = nullptr,
                            QELCommand* handOver = nullptr)
      : QELCommand(parent, &name), _handOver(handOver) {}
  ~RecordingCommand() override {
    destroyed.fetch_add(1);
    if (_handOver) QELCleaner::DeleteOnTransactionEnd(_handOver);
  }

  QELNotifPropagationMode AnalyseNotification(QELCommand* from,
                                              QELNotification* notification) override {
    ++received;
    lastFrom = from;
    lastValue = notification->Value();
    notification->AddRef();
    lastCount = notification->Release();  // the references the sender still holds
    return 0;
  }

  int received = 0;
  QELCommand* lastFrom = nullptr;
  int lastValue = 0;
  int lastCount = 0;
  static std::atomic<int> destroyed;

 private:
  QELCommand* _handOver;
};

std::atomic<int> RecordingCommand::destroyed{0};

class HostCommandTest : public ::testing::Test {
 protected:
  HostCommandTest() {
    CountedNotification::destroyed = 0;
    RecordingCommand::destroyed = 0;
  }
  ~HostCommandTest() override {
    for (QELCommand* command : _commands) QELCleaner::DeleteOnTransactionEnd(command);
    QELCleaner::EndTransaction();
  }

  RecordingCommand* Make(const char* name, QELCommand* parent = nullptr) {
    auto* command = new RecordingCommand(name, parent);
    _commands.push_back(command);
    return command;
  }

  std::vector<QELCommand*> _commands;
};

#ifndef QEL_STRESS_TESTS

TEST_F(HostCommandTest, KnowsItsParentAndName) {
  RecordingCommand* parent = Make("host-parent");
  RecordingCommand* child = Make("host-child", parent);
  EXPECT_EQ(parent->GetFather(), nullptr);
  EXPECT_EQ(child->GetFather(), parent);
  EXPECT_STREQ(child->GetName(), "host-child");

  QELCommand* copy = new QELCommand(*child);
  _commands.push_back(copy);
  EXPECT_EQ(copy->GetFather(), parent);
  EXPECT_STREQ(copy->GetName(), "host-child");
}

TEST_F(HostCommandTest, SendNotificationDeliversThenReleases) {
  RecordingCommand* from = Make("host-from");
  RecordingCommand* to = Make("host-to");
  auto* notification = new CountedNotification(17);
  from->SendNotification(to, notification);
  EXPECT_EQ(to->received, 1);
  EXPECT_EQ(to->lastFrom, from);
  EXPECT_EQ(to->lastValue, 17);
  EXPECT_EQ(to->lastCount, 1) << "delivered after the sender's reference was dropped";
  EXPECT_EQ(CountedNotification::destroyed, 1) << "not released after delivery";
}

TEST_F(HostCommandTest, SendNotificationDropsOneReference) {
  RecordingCommand* from = Make("host-from");
  RecordingCommand* to = Make("host-to");
  QELNotification* plain = new QELNotification(5);
  auto* counted = new CountedNotification(6);
  counted->AddRef();  // the caller keeps one
  from->SendNotification(to, counted);
  EXPECT_EQ(CountedNotification::destroyed, 0);
  EXPECT_EQ(counted->Release(), 0);
  EXPECT_EQ(CountedNotification::destroyed, 1);
  from->SendNotification(to, plain);  // destroyed by the send; checked by the leak checker
  EXPECT_EQ(to->received, 2);
}

TEST_F(HostCommandTest, SendToNobodyStillReleases) {
  RecordingCommand* from = Make("host-from");
  from->SendNotification(nullptr, new CountedNotification(1));
  EXPECT_EQ(CountedNotification::destroyed, 1);
  EXPECT_EQ(from->received, 0);
}

TEST_F(HostCommandTest, DefaultHooksDoNothing) {
  QELString name("host-plain");
  QELCommand* plain = new QELCommand(nullptr, &name);
  _commands.push_back(plain);
  QELMarshal marshal;
  EXPECT_EQ(plain->SaveState(nullptr, marshal), 0);
  EXPECT_EQ(plain->RestoreState(nullptr, marshal), 0);
  auto* notification = new CountedNotification(2);
  plain->AnalyseNotification(nullptr, notification);
  EXPECT_EQ(CountedNotification::destroyed, 0) << "the default handler released the notification";
  notification->Release();
}

TEST_F(HostCommandTest, CleanerDestroysWhatWasHandedOver) {
  const int pending = QELCleaner::PendingCount();
  QELCleaner::DeleteOnTransactionEnd(nullptr);
  EXPECT_EQ(QELCleaner::PendingCount(), pending);
  QELCleaner::DeleteOnTransactionEnd(new RecordingCommand("host-a"));
  QELCleaner::DeleteOnTransactionEnd(new RecordingCommand("host-b"));
  (new RecordingCommand("host-c"))->RequestDelayedDestruction();
  EXPECT_EQ(QELCleaner::PendingCount(), pending + 3);
  EXPECT_EQ(RecordingCommand::destroyed, 0);
  EXPECT_EQ(QELCleaner::EndTransaction(), pending + 3);
  EXPECT_EQ(RecordingCommand::destroyed, 3);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
  EXPECT_EQ(QELCleaner::EndTransaction(), 0);
}

TEST_F(HostCommandTest, CleanerDestroysWhatDestructorsHandOver) {
  // A chain: each destructor hands the next command over.
  auto* last = new RecordingCommand("host-last");
  auto* middle = new RecordingCommand("host-middle", nullptr, last);
  auto* first = new RecordingCommand("host-first", nullptr, middle);
  QELCleaner::DeleteOnTransactionEnd(first);
  EXPECT_EQ(QELCleaner::EndTransaction(), 3);
  EXPECT_EQ(RecordingCommand::destroyed, 3);
  EXPECT_EQ(QELCleaner::PendingCount(), 0);
}

TEST_F(HostCommandTest, SelectorIsOneCommand) {
  QELCommandSelector* selector = QELCommandSelector::GetCommandSelectorInstance();
  ASSERT_NE(selector, nullptr);
  EXPECT_EQ(QELCommandSelector::GetCommandSelectorInstance(), selector);
  EXPECT_NE(selector->IsAKindOf("QELCommand"), 0);
  EXPECT_EQ(selector->GetFather(), nullptr);
}

TEST_F(HostCommandTest, NotificationCountsReferences) {
  auto* notification = new CountedNotification(9);
  EXPECT_EQ(notification->Value(), 9);
  notification->AddRef();
  EXPECT_EQ(notification->Release(), 1);
  EXPECT_EQ(CountedNotification::destroyed, 0);
  EXPECT_EQ(notification->Release(), 0);
  EXPECT_EQ(CountedNotification::destroyed, 1);
}

#else  // QEL_STRESS_TESTS: the tests that need other threads

class HostCommandStressTest : public HostCommandTest {};

TEST_F(HostCommandStressTest, SelectorIsOneCommandForEveryThread) {
  constexpr int kThreads = 8;
  std::vector<QELCommandSelector*> got(kThreads, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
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
  int destroyed = 0;
  while (finished < kThreads) destroyed += QELCleaner::EndTransaction();
  for (std::thread& thread : threads) thread.join();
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
    for (int t = 1; t < kThreads; ++t) notification->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([notification] { notification->Release(); });
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(CountedNotification::destroyed, round);
  }
}

#endif  // QEL_STRESS_TESTS

}  // namespace
