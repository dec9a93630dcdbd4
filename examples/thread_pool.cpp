// Results from a pool of worker threads, handed to the main thread with
// QELRunOnMainThread: each worker computes its share of the jobs and sends
// each result as a closure, which the application's loop runs on the main
// thread, each worker's in the order it sent them. Exit status 0 when every
// result arrived once, on the main thread, each worker's in order.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELRunOnMainThread.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kJobsEach = 2500;
constexpr int kJobs = kWorkers * kJobsEach;

// One job's work, done on a worker: something that takes a while and
// gives a result.
std::uint64_t Collatz(std::uint64_t n) {
  std::uint64_t steps = 0;
  for (; n > 1; ++steps) n = n % 2 == 0 ? n / 2 : 3 * n + 1;
  return steps;
}

// What the main thread has received. Only the main thread touches it, so
// it needs no lock.
struct Results {
  std::uint64_t sum = 0;
  int received = 0;
  int nextJob[kWorkers] = {};
  int outOfOrder = 0;
  int offMainThread = 0;
};

}  // namespace

int main() {
  QELApplication app("thread-pool-example");  // this thread becomes the main thread
  const std::thread::id mainThread = std::this_thread::get_id();
  Results results;
  std::atomic<int> refused{0};

  std::vector<std::thread> pool;
  pool.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    pool.emplace_back([&, w] {
      for (int job = 0; job < kJobsEach; ++job) {
        const std::uint64_t steps = Collatz(static_cast<std::uint64_t>(w * kJobsEach + job + 1));
        // Any thread. The closure is copied into a pool block and runs once
        // on the main thread; what it captures must live until then.
        const int sent = QELRunOnMainThread([&results, &app, mainThread, w, job, steps] {
          if (std::this_thread::get_id() != mainThread) ++results.offMainThread;
          if (job != results.nextJob[w]) ++results.outOfOrder;
          results.nextJob[w] = job + 1;
          results.sum += steps;
          if (++results.received == kJobs) app.Quit();
        });
        if (sent != 0) {  // no main application, or no memory: never runs
          refused.fetch_add(1);
          app.Quit();  // any thread
          return;
        }
      }
    });
  }
  app.Run();  // the closures run here; the last one ends the loop
  for (std::thread& worker : pool) worker.join();

  std::uint64_t expected = 0;
  for (int job = 1; job <= kJobs; ++job) expected += Collatz(static_cast<std::uint64_t>(job));
  const bool ok = results.received == kJobs && results.sum == expected && results.outOfOrder == 0 &&
                  results.offMainThread == 0 && refused.load() == 0;
  std::printf(
      "thread pool: %d of %d results, sum %s, %d out of order, %d off the main thread, %d "
      "refused\n",
      results.received, kJobs, results.sum == expected ? "matches" : "DIFFERS", results.outOfOrder,
      results.offMainThread, refused.load());
  return ok ? 0 : 1;
}
