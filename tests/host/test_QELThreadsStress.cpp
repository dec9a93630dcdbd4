#include "QELThreads.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "UsableCpus.h"

namespace {

// Ends the process, naming the test, when it is not done within its
// bound: a lost wake-up or a broken count leaves a thread waiting in a
// lock for ever, and only this can end that wait. A correct run never
// comes near the bound.
class HangWatchdog {
 public:
  explicit HangWatchdog(const char* what, std::chrono::seconds bound = std::chrono::seconds(60))
      : _deadline(bound, [what, bound] {
          std::fprintf(stderr,
                       "%s: still running after %lld s: a thread waits in a lock for ever\n", what,
                       static_cast<long long>(bound.count()));
          std::abort();
        }) {}

 private:
  hosttest::Deadline _deadline;
};

// The calling thread's voluntary context switches so far: a waiter that
// parked in the kernel has made one more.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// More threads than the process has CPUs to run them on, so that some wait
// for a CPU while others hold a lock: twice the usable CPUs and two more.
int MoreThreadsThanCpus() {
  return 2 * testcommon::UsableCpus() + 2;
}

// Starts `count` threads and waits until each has run `first` and stands
// at the start line; releases them all at once with Go.
class StartLine {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(_mutex);
    ++_arrived;
    _cv.notify_all();
    _cv.wait(lock, [this] { return _go; });
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this, count] { return _arrived == count; });
  }
  void Go() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _go = true;
    }
    _cv.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  int _arrived = 0;
  bool _go = false;
};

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
  const int threads = MoreThreadsThanCpus();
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

// The main thread (here the process's initial thread, there being no
// application) spins longer than the others before it parks: a plain
// counter guarded by the mutex ends exact whichever thread waits, spins or
// sleeps, with few takers and with more than there are cores.
struct TakerCase {
  const char* name;
  int workers;          // besides the main thread; 0: MoreThreadsThanCpus()
  bool parkNowAndThen;  // hold the mutex across a yield now and then
};

void PrintTo(const TakerCase& c, std::ostream* out) {
  *out << c.name;
}

class HostMutexTakersTest : public ::testing::TestWithParam<TakerCase> {};

INSTANTIATE_TEST_SUITE_P(Takers, HostMutexTakersTest,
                         ::testing::Values(TakerCase{"MainThreadAndOneWorker", 1, false},
                                           TakerCase{"MainThreadAndThreeWorkers", 3, false},
                                           TakerCase{"MainThreadAndMoreWorkersThanCores", 0, false},
                                           TakerCase{"MainThreadAndParkingWorkers", 3, true},
                                           TakerCase{"MainThreadAndMoreParkingWorkersThanCores", 0,
                                                     true}),
                         ::testing::PrintToStringParamName());

TEST_P(HostMutexTakersTest, CounterEndsExactWithTheMainThreadAmongTheTakers) {
  ASSERT_TRUE(QELThreads::IsMainThread());
  const TakerCase& c = GetParam();
  const int workers = c.workers ? c.workers : MoreThreadsThanCpus();
  constexpr int kIterations = 20000;
  const HangWatchdog watchdog("CounterEndsExactWithTheMainThreadAmongTheTakers");
  QELMutex mutex;
  long counter = 0;
  StartLine start;
  auto take = [&](bool yieldNowAndThen) {
    for (int i = 0; i < kIterations; ++i) {
      QELMutexLock lock(mutex);
      ++counter;
      if (yieldNowAndThen && i % 64 == 0) std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < workers; ++t)
    threads.emplace_back([&] {
      start.Arrive();
      take(c.parkNowAndThen);
    });
  start.WaitFor(workers);
  start.Go();
  take(false);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(workers + 1) * kIterations);
}

// Waiters that found the mutex held long enough to park are each woken and
// take it, whether the main thread holds it or waits among them; a
// wake-up that was lost leaves one asleep, and the watchdog ends the run.
struct ParkCase {
  const char* name;
  bool mainThreadHolds;  // else a worker holds, and the main thread waits too
  int waiters;           // workers that wait
};

void PrintTo(const ParkCase& c, std::ostream* out) {
  *out << c.name;
}

class HostMutexParkTest : public ::testing::TestWithParam<ParkCase> {};

INSTANTIATE_TEST_SUITE_P(Parked, HostMutexParkTest,
                         ::testing::Values(ParkCase{"OneWaiterOfTheMainThread", true, 1},
                                           ParkCase{"ManyWaitersOfTheMainThread", true, 6},
                                           ParkCase{"MainThreadWaitsForAWorker", false, 1},
                                           ParkCase{"MainThreadAndManyWaitForAWorker", false, 6}),
                         ::testing::PrintToStringParamName());

TEST_P(HostMutexParkTest, EveryParkedWaiterIsWokenAndTakesTheMutex) {
  ASSERT_TRUE(QELThreads::IsMainThread());
  const ParkCase& c = GetParam();
  constexpr int kRounds = 20;
  const HangWatchdog watchdog("EveryParkedWaiterIsWokenAndTakesTheMutex");
  QELMutex mutex;
  int taken = 0;                // guarded by mutex
  std::atomic<long> parked{0};  // waits that slept, over all rounds
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    auto wait = [&] {
      while (!held.load()) std::this_thread::yield();
      const long before = VoluntarySwitches();
      mutex.Lock();
      ++taken;
      mutex.Unlock();
      if (VoluntarySwitches() > before) parked.fetch_add(1);
    };
    auto hold = [&] {
      mutex.Lock();
      held.store(true);
      // Far longer than any spin: the waiters park.
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      mutex.Unlock();
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < c.waiters; ++w) threads.emplace_back(wait);
    if (c.mainThreadHolds) {
      mutex.Lock();
      held.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      mutex.Unlock();
    } else {
      std::thread holder(hold);
      std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        release.store(true);
      });
      wait();
      releaser.join();
      holder.join();
    }
    for (std::thread& thread : threads) thread.join();
  }
  const int waiters = c.waiters + (c.mainThreadHolds ? 0 : 1);
  EXPECT_EQ(taken, kRounds * waiters);
  EXPECT_GT(parked.load(), 0) << "no waiter ever parked: the wake-up went untested";
}

// A writer changes every field of a record in one write section while
// readers check, in read sections, that all fields agree: a reader that
// slipped in beside the writer sees a half-made change. Readers on slots of
// their own count themselves with plain stores, readers beyond the owned
// slots in the shared one; more readers than owned slots run at once (each
// has taken the lock once, and so holds its slot, before any starts), and a
// count of the shared slot that lost an update would hold the writer out
// for ever, which the watchdog ends.
struct RaceCase {
  const char* name;
  int readers;  // 0: more than the owned slots, twice over and three more
};

void PrintTo(const RaceCase& c, std::ostream* out) {
  *out << c.name;
}

class HostResourceLockRaceTest : public ::testing::TestWithParam<RaceCase> {};

INSTANTIATE_TEST_SUITE_P(Readers, HostResourceLockRaceTest,
                         ::testing::Values(RaceCase{"OnOwnedSlots", 4},
                                           RaceCase{"BeyondTheOwnedSlots", 0}),
                         ::testing::PrintToStringParamName());

TEST_P(HostResourceLockRaceTest, ReadersNeverSeeAHalfMadeChange) {
  const int readers = GetParam().readers ? GetParam().readers
                                         : static_cast<int>(QELResourceLock::kOwnedSlots) * 2 + 3;
  constexpr int kFields = 8;
  constexpr int kWrites = 20000;
  constexpr int kReadsEach = 20000;
  const HangWatchdog watchdog("ReadersNeverSeeAHalfMadeChange");
  QELResourceLock lock(0);
  long fields[kFields] = {};  // guarded by lock
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  StartLine start;
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&] {
      lock.ReadLock();  // takes this thread's slot before the race starts
      lock.ReadUnlock();
      start.Arrive();
      for (int i = 0; i < kReadsEach; ++i) {
        QELReadLock section(lock);
        for (int f = 1; f < kFields; ++f)
          if (fields[f] != fields[0]) {
            torn.fetch_add(1);
            break;
          }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  start.WaitFor(readers);
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) {
      QELWriteLock section(lock);
      for (long& field : fields) {
        ++field;
        // Leave each field apart from the next for a moment, so that a
        // reader inside would see them differ.
        for (int spin = 0; spin < 8; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      }
    }
  });
  start.Go();
  for (std::thread& thread : threads) thread.join();
  writer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), static_cast<long>(readers) * kReadsEach);
  for (long field : fields) EXPECT_EQ(field, kWrites);
  // The counts went back to zero: a writer still gets in at once.
  QELWriteLock last(lock);
}

}  // namespace
