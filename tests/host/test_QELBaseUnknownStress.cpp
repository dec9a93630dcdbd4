#include "QELBaseUnknown.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELBaseUnknownTestSupport.h"

namespace {

using objecttest::kBurst;
using objecttest::Payload;
using objecttest::Probe;

// Threads released together ask for the meta-class of one new name.
TEST(HostMetaClassStressTest, ConcurrentFirstRequestsMakeOne) {
  constexpr int kThreads = 8;
  constexpr int kNames = 50;
  for (int n = 0; n < kNames; ++n) {
    const std::string name = "HostMetaRace" + std::to_string(n);
    std::vector<QELMetaClass*> got(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string copy = name;
        ready.fetch_add(1);
        while (!go) std::this_thread::yield();
        got[t] = fct_RetrieveMetaObject(copy.c_str(), t, nullptr, "0", "HostFw", 8);
      });
    }
    while (ready < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(got[0], nullptr);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << name << ", thread " << t;
    EXPECT_EQ(got[0]->ClassName(), std::string(name));
  }
}

// Objects made on some threads and freed on others, with the counts kept.
TEST(HostAllocationStressTest, LiveCountHoldsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const long live = QELBaseUnknown::LiveAllocations();
  std::vector<std::vector<Probe*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(new Probe);
    });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  EXPECT_EQ(QELBaseUnknown::LiveAllocations() - live, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (Probe* probe : made[(t + 1) % kThreads]) delete probe;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
}

// Frees its object, and makes and frees another, when its thread ends.
// Made before the thread's first allocation, it goes after the thread's
// pool has been retired.
struct FreedAtThreadExit {
  ~FreedAtThreadExit() {
    delete probe;
    delete new Probe;
  }
  Probe* probe = nullptr;
};

// Objects made and freed on a thread whose pool is gone stay counted.
TEST(HostAllocationStressTest, LiveCountHoldsAfterTheThreadsPoolIsGone) {
  const long live = QELBaseUnknown::LiveAllocations();
  std::thread([] {
    thread_local FreedAtThreadExit holder;
    holder.probe = new Probe;
  }).join();
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
}

// Bursts made on some threads and freed on others, so that the pools give
// slabs back while other threads take blocks and free them.
TEST(HostAllocationStressTest, BurstsFreedAcrossThreadsWhileSlabsGoBack) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  constexpr int kPerThread = kBurst / kThreads;
  const long live = QELBaseUnknown::LiveAllocations();
  std::vector<std::vector<Payload*>> previous(kThreads);
  std::vector<std::vector<Payload*>> made(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread makes its objects and frees another's from the round before.
      threads.emplace_back([&previous, &made, t] {
        for (int i = 0; i < kPerThread; ++i) {
          made[t].push_back(new Payload);
          made[t].back()->bytes[0] = static_cast<char>(i);
        }
        for (Payload* payload : previous[(t + 1) % kThreads]) delete payload;
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::vector<Payload*>& objects : previous) objects.clear();
    previous.swap(made);
  }
  for (std::vector<Payload*>& objects : previous)
    for (Payload* payload : objects) delete payload;
  EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
}

}  // namespace
