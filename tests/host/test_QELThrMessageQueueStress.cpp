#include "QELThrMessageQueue.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CountingMessage.h"
#include "HostTestSupport.h"
#include "QELThrMessageQueueTestSupport.h"

namespace {

using hosttest::AwaitDescriptorWait;
using queuetest::HostThrMessageQueueTest;
using queuetest::PolicyName;
using queuetest::PortReadable;
using queuetest::PutRanks;
using queuetest::Range;
using queuetest::RecordingQueue;
using testcommon::CountingMessage;

class HostQueueProducersStressTest : public HostThrMessageQueueTest,
                                     public ::testing::WithParamInterface<QELMsgQSchedulePolicy> {};

INSTANTIATE_TEST_SUITE_P(Policies, HostQueueProducersStressTest,
                         ::testing::Values(QELMsgQOneByOne, QELMsgQBatch), PolicyName);

class HostThrMessageQueueStressTest : public HostThrMessageQueueTest {};

// A queue that checks, for each producer, that its messages come in the
// order put, and counts what comes.
class OrderQueue : public QELThrMessageQueue {
 public:
  explicit OrderQueue(int producers) : next(static_cast<std::size_t>(producers), 0) {}

  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    Record(*static_cast<CountingMessage*>(message.GetPointer()));
    return QELMsgQContinue;
  }
  QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages) override {
    for (QELThrMessage** m = messages; *m != nullptr; ++m) {
      Record(*static_cast<CountingMessage*>(*m));
      (*m)->Release();
    }
    std::free(messages);
    return QELMsgQContinue;
  }
  void Record(const CountingMessage& m) {
    auto& expected = next[static_cast<std::size_t>(m.Sender())];
    if (m.Id() != expected) ++outOfOrder;
    expected = m.Id() + 1;
    ++received;
  }

  std::vector<int> next;
  int outOfOrder = 0;
  int received = 0;
};

// Several producers, one consumer draining as messages come: nothing lost,
// nothing twice, each producer's messages in the order it put them.
TEST_P(HostQueueProducersStressTest, ProducersKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  OrderQueue queue(kProducers);
  ASSERT_EQ(queue.SetPolicy(GetParam()), 0);

  std::atomic<int> finished{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, &finished, p] {
      for (int rank = 0; rank < kPerProducer; ++rank) {
        auto* message = new CountingMessage(rank, p);
        EXPECT_EQ(queue.PutMsg(message), 0);
        message->Release();
      }
      finished.fetch_add(1);
    });
  }
  // Drain as messages come, until all have come or the producers are done
  // and nothing is left.
  while (queue.received < kProducers * kPerProducer) {
    const bool done = finished == kProducers;
    if (queue.Wait(done ? 0 : 100) > 0) {
      queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty);
    } else if (done) {
      break;
    }
  }
  for (std::thread& producer : producers) producer.join();

  EXPECT_EQ(queue.received, kProducers * kPerProducer);
  EXPECT_EQ(queue.outOfOrder, 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(queue.next[p], kPerProducer);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_FALSE(PortReadable(queue));
  EXPECT_EQ(CountingMessage::destroyed, kProducers * kPerProducer);
}

// Many producers push while the consumer drains in small bounds; at each
// quiet point (every put returned, no drain running) the descriptor is
// readable exactly while messages wait, and in the end every message came
// out once, in its producer's order.
TEST_P(HostQueueProducersStressTest, InboxKeepsTheDescriptorReadableExactlyWhileMessagesWait) {
  constexpr int kProducers = 8;
  constexpr int kRounds = 20;
  constexpr int kPerRound = 300;
  OrderQueue queue(kProducers);
  ASSERT_EQ(queue.SetPolicy(GetParam()), 0);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&queue, &finished, p, round] {
        PutRanks(queue, round * kPerRound, (round + 1) * kPerRound - 1, p);
        finished.fetch_add(1);
      });
    }
    while (finished < kProducers) {
      if (queue.Wait(1) > 0) queue.WaitFromThrMessageQ(0, 7, QELMsgQStopWhenEmpty);
    }
    for (std::thread& producer : producers) producer.join();
    EXPECT_EQ(PortReadable(queue), queue.Count() > 0) << "round " << round;
    queue.WaitFromThrMessageQ(0, kPerRound, QELMsgQStopWhenEmpty);
    EXPECT_EQ(PortReadable(queue), queue.Count() > 0) << "round " << round;
  }
  queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty);
  EXPECT_EQ(queue.received, kProducers * kRounds * kPerRound);
  EXPECT_EQ(queue.outOfOrder, 0);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(queue.next[p], kRounds * kPerRound);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_FALSE(PortReadable(queue));
  EXPECT_EQ(CountingMessage::destroyed, kProducers * kRounds * kPerRound);
}

// A consumer blocked in the queue wakes for messages put by another thread:
// before every tenth put it has taken all and fallen asleep.
TEST_F(HostThrMessageQueueStressTest, BlockedConsumerReceivesMessagesFromAnotherThread) {
  constexpr int kMessages = 50;
  RecordingQueue queue;
  queue.onMessage = [](CountingMessage& m) {
    return m.Id() == kMessages ? QELMsgQStop : QELMsgQContinue;
  };
  const pid_t consumer = ::gettid();
  std::thread producer([&queue, consumer] {
    for (int rank = 1; rank <= kMessages; ++rank) {
      if (rank % 10 == 0) AwaitDescriptorWait(consumer);
      auto* message = new CountingMessage(rank);
      EXPECT_EQ(queue.PutMsg(message), 0);
      message->Release();
    }
  });
  // The timeout only bounds a faulty run: the handler stops at the last.
  EXPECT_EQ(queue.WaitFromThrMessageQ(20000, 0, QELMsgQStopOnTimeout), kMessages);
  producer.join();
  EXPECT_EQ(queue.ranks, Range(1, kMessages));
}

TEST_F(HostThrMessageQueueStressTest, WaitWakesWhenAnotherThreadPuts) {
  RecordingQueue queue;
  const pid_t consumer = ::gettid();
  std::thread producer([&queue, consumer] {
    AwaitDescriptorWait(consumer);
    PutRanks(queue, 1, 1);
  });
  EXPECT_EQ(queue.Wait(20000), 1);
  producer.join();
}

// Producers put the same messages into two queues at once while a
// consumer on each side takes them out: every put comes out once, and every
// reference comes back.
TEST_F(HostThrMessageQueueStressTest, SharedMessagesInTwoQueuesFromManyThreads) {
  constexpr int kShared = 16;
  constexpr int kProducers = 4;
  constexpr int kRounds = 500;
  constexpr int kPerQueue = kProducers * kRounds * kShared / 2;
  std::vector<CountingMessage*> shared;
  for (int i = 0; i < kShared; ++i) shared.push_back(new CountingMessage(i));
  QELThrMessageQueue queues[2];
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round)
        for (int i = 0; i < kShared; ++i)
          EXPECT_EQ(queues[(i + p + round) % 2].PutMsg(shared[i]), 0);
    });
  }
  std::atomic<int> taken[2] = {0, 0};
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([&, q] {
      while (taken[q] < kPerQueue) {
        if (queues[q].Wait(20000) == 0) return;  // bounds a faulty run only
        taken[q] += queues[q].WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken[0], kPerQueue);
  EXPECT_EQ(taken[1], kPerQueue);
  for (CountingMessage* m : shared) {
    EXPECT_EQ(m->RefCount(), 1);
    m->Release();
  }
  EXPECT_EQ(CountingMessage::destroyed, kShared);
}

// Producers put while one consumer takes the newest and another the oldest
// messages out: every message comes out once, and the oldest-first taker
// sees each producer's messages in the order put.
TEST_F(HostThrMessageQueueStressTest, NewestAndOldestTakenWhileProducersPut) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 3000;
  constexpr int kTotal = kProducers * kPerProducer;
  QELThrMessageQueue queue;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&queue, p] { PutRanks(queue, 0, kPerProducer - 1, p); });
  std::atomic<int> taken{0};
  // A lost message fails the test at the deadline instead of hanging it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto going = [&] { return taken < kTotal && std::chrono::steady_clock::now() < giveUp; };
  std::vector<int> lastRank(kProducers, -1);
  int outOfOrder = 0;
  threads.emplace_back([&] {
    while (going()) {
      if (QELThrMessage_var m = queue.GetFirstMessage(); m.GetPointer() != nullptr) {
        const auto& message = *static_cast<CountingMessage*>(m.GetPointer());
        int& last = lastRank[static_cast<std::size_t>(message.Sender())];
        if (message.Id() <= last) ++outOfOrder;
        last = message.Id();
        taken.fetch_add(1);
      }
    }
  });
  threads.emplace_back([&] {
    while (going())
      if (queue.GetLastMessage().GetPointer() != nullptr) taken.fetch_add(1);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken, kTotal);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_FALSE(PortReadable(queue));
  EXPECT_EQ(CountingMessage::destroyed, kTotal);
}

TEST_F(HostThrMessageQueueStressTest, ConnectFromOtherThreads) {
  RecordingQueue server("host-test.connect-threads");
  std::vector<std::thread> clients;
  std::atomic<int> found{0};
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&found, c] {
      QELThrMessageQueue client;
      for (int i = 0; i < 100; ++i) {
        QELThrMessageQueue* queue = client.Connect("host-test.connect-threads");
        if (queue == nullptr) return;
        PutRanks(*queue, i, i, c);
        found.fetch_add(1);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(found, 400);
  EXPECT_EQ(server.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 400);
}

}  // namespace
