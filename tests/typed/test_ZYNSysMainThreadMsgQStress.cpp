#include "ZYNSysMainThreadMsgQ.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "QELSanitizers.h"
#include "TypedQueueTestSupport.h"

namespace {

using namespace typedqueue;

// ThreadSanitizer builds run the same test on fewer messages.
constexpr int kPerProducer = QEL_UNDER_TSAN ? 20000 : 50000;
constexpr int kProducers = 8;
constexpr int kChurners = 2;
constexpr int kTypes = 3;
// Each churner changes one registration, then waits for up to this many
// deliveries before the next change, so that changes and deliveries
// interleave whatever the number of cores.
constexpr int kDeliveriesPerChange = 512;
constexpr int kMaxChurnRounds = 100000;
constexpr int kTotal = kProducers * kPerProducer;
// Producers wait while this many messages are alive, so that the loop keeps
// up and registrations overlap deliveries instead of a long backlog.
constexpr int kMaxAlive = 256;

// One registered for good under each type, and each churner's own three,
// one per type.
constexpr int kPermanent = kTypes;
constexpr int kCallbacks = kPermanent + kChurners * kTypes;
static_assert(kCallbacks <= 32, "one bit per callback in a message");

const char* const kTypeNames[kTypes] = {"Stress.A", "Stress.B", "Stress.C"};

struct Shared {
  std::vector<std::atomic<int>> destroyed = std::vector<std::atomic<int>>(kTotal);
  std::atomic<int> lateDeliveries{0};
  std::atomic<int> alive{0};
  std::atomic<long> deliveries{0};
};

class StressMessage : public Queue::Message {
 public:
  StressMessage(const char* typeName, int producer, int seq, Shared& shared)
      : Message(typeName), _producer(producer), _seq(seq), _shared(shared) {
    _shared.alive.fetch_add(1);
  }
  ~StressMessage() override {
    _shared.alive.fetch_sub(1);
    if (_receivedBy.load() & _forbidden.load()) _shared.lateDeliveries.fetch_add(1);
    _shared.destroyed[static_cast<std::size_t>(_producer * kPerProducer + _seq)].fetch_add(1);
  }

  const int _producer;
  const int _seq;  // the producer's posting order, across types
  // The callbacks that received it, and those that were unregistered all
  // through its Post and so must never receive it.
  std::atomic<std::uint32_t> _receivedBy{0};
  std::atomic<std::uint32_t> _forbidden{0};

 private:
  Shared& _shared;
};

class StressCallback : public Queue::Callback {
 public:
  StressCallback(int index, const char* typeName, bool permanent, Shared& shared)
      : _index(index),
        _typeName(AddStringInDico(typeName)),
        _epoch(permanent ? 1 : 0),
        _shared(shared) {
    _lastSeq.fill(-1);
  }

  void Execute(MessagePtr message) override {
    auto* m = static_cast<StressMessage*>(message.Get());
    if (std::strcmp(m->_typeName, _typeName) != 0) ++_wrongType;
    int& last = _lastSeq[static_cast<std::size_t>(m->_producer)];
    if (m->_seq <= last) ++_outOfOrder;
    last = m->_seq;
    m->_receivedBy.fetch_or(1u << _index);
    ++_received;
    _shared.deliveries.fetch_add(1);
  }

  const int _index;
  const char* const _typeName;
  // Odd from just before RegisterCB is called until UnregisterCB has
  // returned; even otherwise.
  std::atomic<std::uint32_t> _epoch;

  // Main thread only.
  std::array<int, kProducers> _lastSeq{};
  long _received = 0;
  int _wrongType = 0;
  int _outOfOrder = 0;

 private:
  Shared& _shared;
};

class StressTest : public TypedQueueTest {};

// Producers post while churners register and unregister their callbacks
// and the main thread runs the loop.
TEST_F(StressTest, ProducersChurnersAndTheLoopTogether) {
  Shared shared;
  std::vector<ZYNSysSharedPtr<StressCallback>> cbs;
  for (int i = 0; i < kCallbacks; ++i) {
    const bool permanent = i < kPermanent;
    cbs.emplace_back(new StressCallback(i, kTypeNames[i % kTypes], permanent, shared));
    if (permanent) {
      ASSERT_EQ(_queue->RegisterCB(cbs.back(), cbs.back()->_typeName), S_OK);
    }
  }

  std::atomic<int> postFailures{0};
  std::atomic<int> churnFailures{0};
  std::atomic<int> producersDone{0};
  std::atomic<long> churnRounds{0};
  Queue* queue = _queue;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::array<std::uint32_t, kCallbacks> before{};
      for (int s = 0; s < kPerProducer; ++s) {
        while (shared.alive.load() > kMaxAlive) std::this_thread::yield();
        MessagePtr m(new StressMessage(kTypeNames[s % kTypes], p, s, shared));
        for (int j = 0; j < kCallbacks; ++j) before[j] = cbs[j]->_epoch.load();
        if (queue->Post(m) != S_OK) postFailures.fetch_add(1);
        std::uint32_t forbidden = 0;
        for (int j = 0; j < kCallbacks; ++j) {
          const std::uint32_t now = cbs[j]->_epoch.load();
          if (now == before[j] && now % 2 == 0) forbidden |= 1u << j;
        }
        static_cast<StressMessage*>(m.Get())->_forbidden.store(forbidden);
      }
      producersDone.fetch_add(1);
    });
  }

  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      std::minstd_rand rng(static_cast<unsigned>(c) + 1);
      std::array<bool, kTypes> registered{};
      auto toggle = [&](int j) {
        StressCallback& cb = *cbs[static_cast<std::size_t>(kPermanent + c * kTypes + j)];
        const CallbackPtr ptr(cbs[static_cast<std::size_t>(kPermanent + c * kTypes + j)]);
        if (registered[j]) {
          if (queue->UnregisterCB(ptr, cb._typeName) != S_OK) churnFailures.fetch_add(1);
          cb._epoch.fetch_add(1);
        } else {
          cb._epoch.fetch_add(1);
          if (queue->RegisterCB(ptr, cb._typeName) != S_OK) churnFailures.fetch_add(1);
        }
        registered[j] = !registered[j];
      };
      long rounds = 0;
      for (; rounds < kMaxChurnRounds && producersDone.load() < kProducers; ++rounds) {
        toggle(static_cast<int>(rng() % kTypes));
        const long next =
            shared.deliveries.load() + 1 + static_cast<long>(rng() % kDeliveriesPerChange);
        while (shared.deliveries.load() < next && producersDone.load() < kProducers)
          std::this_thread::yield();
      }
      for (int j = 0; j < kTypes; ++j)
        if (registered[j]) toggle(j);
      churnRounds.fetch_add(rounds);
    });
  }

  while (producersDone.load() < kProducers) _app->ProcessEvents(10);
  for (auto& t : producers) t.join();
  for (auto& t : churners) t.join();
  // Every record has had its wake-up sent; a run of idle turns with
  // records left means a wake-up was lost.
  for (int idle = 0; Access::FifoCount(_queue) > 0 && idle < 100;)
    idle = _app->ProcessEvents(10) > 0 ? 0 : idle + 1;
  Drain();
  long churnedDeliveries = 0;
  for (int i = kPermanent; i < kCallbacks; ++i)
    churnedDeliveries += cbs[static_cast<std::size_t>(i)]->_received;
  RecordProperty("churnRounds", static_cast<int>(churnRounds.load()));
  RecordProperty("churnedDeliveries", static_cast<int>(churnedDeliveries));

  EXPECT_EQ(postFailures, 0);
  EXPECT_EQ(churnFailures, 0);
  ASSERT_EQ(Access::FifoCount(_queue), 0);

  for (int i = 0; i < kCallbacks; ++i) {
    const StressCallback& cb = *cbs[static_cast<std::size_t>(i)];
    EXPECT_EQ(cb._wrongType, 0) << "callback " << i;
    EXPECT_EQ(cb._outOfOrder, 0) << "callback " << i;
  }
  // The permanent ones miss nothing of their type.
  for (int t = 0; t < kTypes; ++t) {
    const long ofType = static_cast<long>(kProducers) * ((kPerProducer - t + kTypes - 1) / kTypes);
    EXPECT_EQ(cbs[static_cast<std::size_t>(t)]->_received, ofType) << kTypeNames[t];
  }

  EXPECT_EQ(shared.lateDeliveries, 0);
  int notOnce = 0;
  for (const auto& d : shared.destroyed) notOnce += d.load() != 1;
  EXPECT_EQ(notOnce, 0) << "messages not destroyed exactly once";

  for (int i = kPermanent; i < kCallbacks; ++i)
    EXPECT_EQ(cbs[static_cast<std::size_t>(i)]->RefCount(), 1) << "callback " << i;
  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  for (int i = 0; i < kPermanent; ++i)
    EXPECT_EQ(cbs[static_cast<std::size_t>(i)]->RefCount(), 1) << "callback " << i;
}

// Posts that race with the application's end used to wake the main thread
// through the freed messenger (AddressSanitizer, ThreadSanitizer tell).
// Now the wake-up is refused, the post still queues its message, and the
// queue's teardown reclaims it: each message is destroyed once.
TEST_F(TypedQueueTest, PostsDuringTheApplicationsEndAreQueuedAndReclaimed) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 20000;
  const CallbackPtr probe = MakeProbe();
  ASSERT_EQ(_queue->RegisterCB(probe, "Ending"), S_OK);
  std::atomic<int> started{0};
  std::atomic<int> posted{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&] {
      started.fetch_add(1);
      for (int i = 0; i < kPerPoster; ++i) {
        if (_queue->Post(NewMessage("Ending", i)) == S_OK) posted.fetch_add(1);
      }
    });
  while (started.load() < kPosters) std::this_thread::yield();
  _app->ProcessEvents(0);
  _app.reset();  // while the posters post
  for (std::thread& t : posters) t.join();
  EXPECT_EQ(posted.load(), kPosters * kPerPoster);
  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  EXPECT_EQ(_destroyed.load(), kPosters * kPerPoster);
  _app = std::make_unique<QELApplication>("typed-queue-test again");
}

}  // namespace
