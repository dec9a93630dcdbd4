#include "QELThreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Threads released together all ask for the mutex of one null pointer.
TEST(HostThreadsStressTest, CreateMutexFromManyThreadsMakesOne) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    QELMutex* shared = nullptr;
    std::vector<QELMutex*> seen(kThreads, nullptr);
    std::vector<int> results(kThreads, -2);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go) std::this_thread::yield();
        results[t] = ZYNCreateMutex(&shared, 1);
        // Read as the other callers write it: atomically.
        seen[t] = std::atomic_ref<QELMutex*>(shared).load(std::memory_order_acquire);
      });
    }
    while (ready < kThreads) std::this_thread::yield();
    go = true;
    for (std::thread& thread : threads) thread.join();
    ASSERT_NE(shared, nullptr);
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(results[t], 0);
      EXPECT_EQ(seen[t], shared) << "round " << round << ", thread " << t;
    }
    delete shared;
  }
}

// Readers inside together: each waits, holding the lock, until all are in.
// Were readers exclusive, the first would time out alone.
TEST(HostThreadsStressTest, ReadersShareTheResourceLock) {
  constexpr int kReaders = 4;
  QELResourceLock lock(0);
  std::mutex mutex;
  std::condition_variable allIn;
  int inside = 0;
  int mostInside = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      lock.ReadLock();
      {
        std::unique_lock<std::mutex> guard(mutex);
        ++inside;
        mostInside = std::max(mostInside, inside);
        allIn.notify_all();
        allIn.wait_for(guard, std::chrono::seconds(20), [&] { return inside == kReaders; });
      }
      lock.ReadUnlock();
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mostInside, kReaders);
}

// Writers change two plain values together; readers must never see them
// apart, and the writers' increments must all count.
TEST(HostThreadsStressTest, WriterExcludesReadersAndWriters) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
  constexpr int kIterations = 5000;
  QELResourceLock lock(0);
  long first = 0;
  long second = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.WriteLock();
        ++first;
        ++second;
        lock.WriteUnlock();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIterations; ++i) {
        lock.ReadLock();
        if (first != second) torn.fetch_add(1);
        lock.ReadUnlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(first, static_cast<long>(kWriters) * kIterations);
  EXPECT_EQ(second, first);
}

// More threads than cores take the mutex in turn while one thread takes and
// gives it back in a tight loop, as the main thread does with a queue's
// mutex: no increment is lost and no waiter is left asleep.
TEST(HostThreadsStressTest, MutexKeepsEveryIncrementWithSleepingWaiters) {
  const int threads = static_cast<int>(std::thread::hardware_concurrency()) * 2 + 2;
  constexpr int kIterations = 20000;
  QELMutex mutex;
  long counter = 0;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kIterations; ++i) {
        QELMutexLock lock(mutex);
        ++counter;
        if (t == 0 || i % 64 != 0) continue;
        // Now and then hold it across a yield, so that waiters park.
        std::this_thread::yield();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(counter, static_cast<long>(threads) * kIterations);
}

}  // namespace
