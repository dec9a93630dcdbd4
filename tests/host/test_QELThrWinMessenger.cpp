#include "QELThrWinMessenger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplication.h"
#include "QELCommand.h"
#include "QELThreads.h"

// While set on a thread, that thread's ordinary allocations fail, as when
// memory runs out. Replacing the global operators here also replaces them
// for the library's calls. They stay out of line, so that the compiler
// does not pair this new with this delete's free.
thread_local bool tFailAllocations = false;

[[gnu::noinline]] void* operator new(std::size_t size) {
  void* block = tFailAllocations ? nullptr : std::malloc(size != 0 ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t /*size*/) noexcept {
  std::free(block);
}

namespace {

using hosttest::AwaitDescriptorWait;
using hosttest::CountJob;
using hosttest::Watchdog;

// One job: who sent it, its rank among that sender's jobs, and where the
// main thread writes down that it ran.
struct Job {
  int sender = 0;
  int rank = 0;
  std::vector<Job*>* ran = nullptr;  // touched on the main thread only
  QELThreads::ThreadId ranOn = 0;
};

void RecordJob(void* data) {
  auto* job = static_cast<Job*>(data);
  job->ranOn = QELThreads::GetCurrentThreadId();
  job->ran->push_back(job);
}

class HostMessengerTest : public ::testing::Test {
 protected:
  HostMessengerTest() : _app(std::make_unique<QELApplication>("messenger-test")) {}

  QELApplication& App() { return *_app; }
  QELThrWinMessenger& Messenger() { return *App().Messenger(); }

  std::unique_ptr<QELApplication> _app;
};

#ifndef QEL_STRESS_TESTS

TEST(HostMessengerInitTest, IsTheMainApplicationsMessengerOrNull) {
  ASSERT_EQ(QELApplication::MainApplication(), nullptr);
  EXPECT_EQ(QELThrWinInit(nullptr), nullptr);
  {
    QELApplication app("init-test");
    EXPECT_NE(app.Messenger(), nullptr);
    EXPECT_EQ(QELThrWinInit(nullptr), app.Messenger());
  }
  EXPECT_EQ(QELThrWinInit(nullptr), nullptr);
}

TEST_F(HostMessengerTest, JobsRunInTheOrderSentOnTheNextTurn) {
  std::vector<Job> jobs(100);
  std::vector<Job*> ran;
  for (int i = 0; i < 100; ++i) {
    jobs[i] = Job{0, i, &ran, 0};
    ASSERT_EQ(Messenger().Send(&jobs[i], &RecordJob), 0);
  }
  EXPECT_TRUE(ran.empty()) << "a job ran inside Send";
  App().ProcessEvents(0);
  ASSERT_EQ(ran.size(), jobs.size());
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(ran[i]->rank, i);
    EXPECT_EQ(ran[i]->ranOn, QELThreads::GetCurrentThreadId());
  }
  App().ProcessEvents(0);
  EXPECT_EQ(ran.size(), jobs.size()) << "a job ran twice";
}

TEST_F(HostMessengerTest, NullFunctionIsRefused) {
  const long before = Messenger().WakeUps();
  int dummy = 0;
  EXPECT_EQ(Messenger().Send(&dummy, nullptr), -1);
  EXPECT_EQ(Messenger().WakeUps(), before);
  EXPECT_EQ(App().ProcessEvents(0), 0);
}

TEST_F(HostMessengerTest, BurstOfSendsCostsOneWakeUp) {
  constexpr int kSends = 10000;
  int count = 0;
  for (int burst = 1; burst <= 2; ++burst) {
    const long before = Messenger().WakeUps();
    for (int i = 0; i < kSends; ++i) ASSERT_EQ(Messenger().Send(&count, &CountJob), 0);
    EXPECT_EQ(Messenger().WakeUps() - before, 1) << "burst " << burst;
    EXPECT_EQ(App().ProcessEvents(0), kSends);
    EXPECT_EQ(count, burst * kSends);
  }
}

// A job that sends another job: the second must still wake the loop, so a
// turn that waits for ever returns once it is due.
struct Relay {
  QELThrWinMessenger* messenger;
  int first = 0;
  int second = 0;
};

TEST_F(HostMessengerTest, JobSentFromAJobIsNotStranded) {
  Relay relay{&Messenger()};
  ASSERT_EQ(Messenger().Send(&relay,
                             [](void* data) {
                               auto* r = static_cast<Relay*>(data);
                               ++r->first;
                               EXPECT_EQ(r->messenger->Send(&r->second, &CountJob), 0);
                             }),
            0);
  App().ProcessEvents(0);
  EXPECT_EQ(relay.first, 1);
  if (relay.second == 0) {
    Watchdog watchdog(App());
    App().ProcessEvents(-1);
    EXPECT_FALSE(watchdog.Fired()) << "the job sent from a job did not wake the loop";
  }
  EXPECT_EQ(relay.second, 1);
}

// A job that runs a nested turn, as a modal loop does: the nested turn
// used to take the jobs into the very list the outer turn was walking, a
// use after free. Now it goes on with the outer walk, then with the jobs
// sent since, so every job runs once, in the order sent.
struct Nesting {
  QELApplication* app;
  std::vector<Job*> ran;
  Job jobs[5];
};

TEST_F(HostMessengerTest, NestedTurnInAJobRunsEveryJobOnceInTheOrderSent) {
  Nesting n{&App(), {}, {}};
  for (int i = 0; i < 5; ++i) n.jobs[i] = Job{0, i, &n.ran, 0};
  auto modal = [](void* data) {
    auto* nesting = static_cast<Nesting*>(data);
    RecordJob(&nesting->jobs[0]);
    // Sent while the outer turn still has jobs 1 and 2 to run; the same
    // job twice, as a binding's wake-ups are.
    EXPECT_EQ(nesting->app->Messenger()->Send(&nesting->jobs[3], &RecordJob), 0);
    EXPECT_EQ(nesting->app->Messenger()->Send(&nesting->jobs[3], &RecordJob), 0);
    EXPECT_EQ(nesting->app->Messenger()->Send(&nesting->jobs[4], &RecordJob), 0);
    for (int turn = 0; turn < 3; ++turn) nesting->app->ProcessEvents(0);
  };
  ASSERT_EQ(Messenger().Send(&n, modal), 0);
  ASSERT_EQ(Messenger().Send(&n.jobs[1], &RecordJob), 0);
  ASSERT_EQ(Messenger().Send(&n.jobs[1], &RecordJob), 0);
  ASSERT_EQ(Messenger().Send(&n.jobs[2], &RecordJob), 0);
  App().ProcessEvents(0);
  App().ProcessEvents(0);
  std::vector<int> ranks;
  for (const Job* job : n.ran) ranks.push_back(job->rank);
  EXPECT_EQ(ranks, (std::vector<int>{0, 1, 1, 2, 3, 3, 4}));
}

// Fails the calling thread's allocations for its lifetime.
class OutOfMemory {
 public:
  OutOfMemory() { tFailAllocations = true; }
  OutOfMemory(const OutOfMemory&) = delete;
  OutOfMemory& operator=(const OutOfMemory&) = delete;
  ~OutOfMemory() { tFailAllocations = false; }
};

TEST_F(HostMessengerTest, SendRefusedForLackOfMemoryLosesNoOtherJob) {
  std::vector<Job> jobs(4096);
  std::vector<Job*> ran;
  ran.reserve(jobs.size());
  for (int i = 0; i < static_cast<int>(jobs.size()); ++i) jobs[i] = Job{0, i, &ran, 0};
  int count = 0;
  std::size_t sent = 0;
  // Distinct jobs, then a repeated one, so that the list must grow.
  for (; sent < 10; ++sent) ASSERT_EQ(Messenger().Send(&jobs[sent], &RecordJob), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Messenger().Send(&count, &CountJob), 0);
  std::size_t refused = jobs.size();
  {
    const OutOfMemory outOfMemory;
    for (; refused == jobs.size() && sent < jobs.size(); ++sent)
      if (Messenger().Send(&jobs[sent], &RecordJob) != 0) refused = sent;
  }
  ASSERT_LT(refused, jobs.size()) << "the list never had to grow";
  ASSERT_EQ(Messenger().Send(&jobs[sent], &RecordJob), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(count, 3);
  ASSERT_EQ(ran.size(), sent);  // all but the refused one
  for (std::size_t i = 0; i < ran.size(); ++i)
    EXPECT_EQ(ran[i]->rank, static_cast<int>(i < refused ? i : i + 1));
}

// A job that sends more jobs than the walk has room for, then runs a nested
// turn that cannot have the memory to take them: the nested turn goes on
// with the walk, and a later turn runs them.
struct Starved {
  QELApplication* app;
  std::vector<Job*> ran;
  std::vector<Job> jobs;
};

TEST_F(HostMessengerTest, NestedTurnOutOfMemoryLeavesTheJobsForALaterTurn) {
  constexpr int kBefore = 8;
  constexpr int kDuring = 1000;
  Starved st{&App(), {}, std::vector<Job>(1 + kBefore + kDuring)};
  st.ran.reserve(st.jobs.size());
  for (int i = 0; i < static_cast<int>(st.jobs.size()); ++i) st.jobs[i] = Job{0, i, &st.ran, 0};
  auto starving = [](void* data) {
    auto* s = static_cast<Starved*>(data);
    RecordJob(&s->jobs[0]);
    for (int i = 1 + kBefore; i < static_cast<int>(s->jobs.size()); ++i)
      EXPECT_EQ(s->app->Messenger()->Send(&s->jobs[i], &RecordJob), 0);
    const OutOfMemory outOfMemory;
    s->app->ProcessEvents(0);
  };
  ASSERT_EQ(Messenger().Send(&st, starving), 0);
  for (int i = 1; i <= kBefore; ++i) ASSERT_EQ(Messenger().Send(&st.jobs[i], &RecordJob), 0);
  App().ProcessEvents(0);
  App().ProcessEvents(0);
  ASSERT_EQ(st.ran.size(), st.jobs.size());
  for (int i = 0; i < static_cast<int>(st.ran.size()); ++i) EXPECT_EQ(st.ran[i]->rank, i);
}

TEST_F(HostMessengerTest, PendingJobsAreDroppedWithTheApplication) {
  int count = 0;
  ASSERT_EQ(Messenger().Send(&count, &CountJob), 0);
  _app.reset();
  QELApplication next("next");
  EXPECT_EQ(next.ProcessEvents(0), 0);
  EXPECT_EQ(count, 0);
}

#else  // QEL_STRESS_TESTS: the tests that need other threads

class HostMessengerStressTest : public HostMessengerTest {};

TEST_F(HostMessengerStressTest, SendFromAnotherThreadWakesAWaitingTurn) {
  int count = 0;
  Watchdog watchdog(App());
  QELThrWinMessenger* messenger = &Messenger();
  const pid_t mainThread = ::gettid();
  std::thread sender([messenger, &count, mainThread] {
    AwaitDescriptorWait(mainThread);
    EXPECT_EQ(messenger->Send(&count, &CountJob), 0);
  });
  while (count == 0 && !watchdog.Fired()) App().ProcessEvents(-1);
  sender.join();
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_EQ(count, 1);
}

// A job that waits in nested turns, as a modal loop does, for a job that
// another thread sends meanwhile: the nested turns sleep, and the send
// must wake them while the outer turn is still walking its jobs.
struct ModalWait {
  QELApplication* app;
  QELThrWinMessenger* messenger;
  std::atomic<bool> waiting{false};
  int answered = 0;  // main thread only
  bool watchdogFired = false;
};

TEST_F(HostMessengerStressTest, NestedTurnsInAJobRunAJobSentFromAnotherThread) {
  ModalWait wait{&App(), &Messenger()};
  const pid_t mainThread = ::gettid();
  std::thread sender([&wait, mainThread] {
    while (!wait.waiting.load()) std::this_thread::yield();
    AwaitDescriptorWait(mainThread);  // the nested turn sleeps
    EXPECT_EQ(wait.messenger->Send(&wait.answered, &CountJob), 0);
  });
  ASSERT_EQ(Messenger().Send(&wait,
                             [](void* data) {
                               auto* w = static_cast<ModalWait*>(data);
                               Watchdog watchdog(*w->app);
                               w->waiting.store(true);
                               while (w->answered == 0 && !watchdog.Fired())
                                 w->app->ProcessEvents(-1);
                               w->watchdogFired = watchdog.Fired();
                             }),
            0);
  App().ProcessEvents(0);
  sender.join();
  EXPECT_FALSE(wait.watchdogFired) << "the nested turns never ran the job";
  EXPECT_EQ(wait.answered, 1);
}

// Sender threads of `perThread` jobs each, started at construction and
// joined at the latest when the object goes; a sender yields every
// `yieldEvery` jobs unless that is 0.
class Senders {
 public:
  Senders(QELThrWinMessenger* messenger, int threads, int perThread, int yieldEvery)
      : jobs(static_cast<std::size_t>(threads * perThread)), _threads(threads) {
    for (int t = 0; t < threads; ++t) {
      _senders.emplace_back([=, this] {
        for (int i = 0; i < perThread; ++i) {
          Job& job = jobs[t * perThread + i];
          job = Job{t, i, &ran, 0};  // written before Send, read by the job
          EXPECT_EQ(messenger->Send(&job, &RecordJob), 0);
          if (yieldEvery != 0 && i % yieldEvery == 0) std::this_thread::yield();
        }
      });
    }
  }
  Senders(const Senders&) = delete;
  Senders& operator=(const Senders&) = delete;
  ~Senders() { Join(); }

  void Join() {
    for (std::thread& sender : _senders)
      if (sender.joinable()) sender.join();
  }

  // The jobs that ran kept each sender's order.
  void ExpectEachSendersOrder() const {
    std::vector<int> next(_threads, 0);
    for (const Job* job : ran)
      EXPECT_EQ(job->rank, next[job->sender]++) << "sender " << job->sender;
  }

  std::vector<Job> jobs;
  std::vector<Job*> ran;  // touched on the main thread only

 private:
  int _threads;
  std::vector<std::thread> _senders;
};

// Senders that all finish before the loop runs: one wake-up for the lot.
TEST_F(HostMessengerStressTest, SendsFromSeveralThreadsBeforeOneTurnCostOneWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  const long before = Messenger().WakeUps();
  Senders senders(&Messenger(), kThreads, kPerThread, 0);
  senders.Join();
  EXPECT_EQ(Messenger().WakeUps() - before, 1);
  EXPECT_EQ(App().ProcessEvents(0), kThreads * kPerThread);
  ASSERT_EQ(senders.ran.size(), senders.jobs.size());
  senders.ExpectEachSendersOrder();
}

// Senders racing the loop: every job runs once, on the main thread, in each
// sender's order. A wake-up is written only when the messenger was idle, and
// it goes idle once per turn, so there are no more wake-ups than turns, plus
// one.
TEST_F(HostMessengerStressTest, SendsRacingTheLoopRunInOrderWithFewWakeUps) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  const long before = Messenger().WakeUps();
  Senders senders(&Messenger(), kThreads, kPerThread, 500);
  const std::vector<Job*>& ran = senders.ran;
  long turns = 0;
  {
    Watchdog watchdog(App());
    while (ran.size() < senders.jobs.size() && !watchdog.Fired()) {
      App().ProcessEvents(-1);
      ++turns;
    }
    EXPECT_FALSE(watchdog.Fired()) << ran.size() << " of " << senders.jobs.size() << " jobs ran";
  }
  senders.Join();
  App().ProcessEvents(0);

  EXPECT_EQ(ran.size(), senders.jobs.size());
  EXPECT_LE(Messenger().WakeUps() - before, turns + 1);
  senders.ExpectEachSendersOrder();
  const QELThreads::ThreadId main = QELThreads::GetCurrentThreadId();
  for (const Job* job : ran) EXPECT_EQ(job->ranOn, main);
}

// A job that writes down its sender and rank; a sender's repeated job has
// the rank -1 and is the same data on every send, so that its sends merge.
struct Entry {
  int sender = 0;
  int rank = 0;
  std::vector<std::pair<int, int> >* log = nullptr;  // main thread only
};

void RecordEntry(void* data) {
  const auto* entry = static_cast<const Entry*>(data);
  entry->log->emplace_back(entry->sender, entry->rank);
}

// What a sender's send i is, in the mixes below.
enum class Send { Ranked, Repeated, Shared };

// Senders race the loop, each making `perThread` sends: its own data with
// the send's rank, a repeated job of its own (the same data on every send,
// so that its sends merge), or a job that all of them share, as `kind(i)`
// says. Each send must run once, and each sender's logged jobs in the
// order sent, however the repeats were merged. `sharedRuns` counts the
// shared job's runs. Main thread.
void SendMixedAndCheck(QELApplication& app, QELThrWinMessenger* messenger, int threads,
                       int perThread, int yieldEvery, Send (*kind)(int), void* sharedData,
                       QELThrWinJob sharedJob, const int* sharedRuns) {
  std::vector<std::pair<int, int> > log;
  std::vector<Entry> repeated(threads);
  std::vector<std::vector<Entry> > ranked(threads, std::vector<Entry>(perThread));
  int shares = 0;
  for (int i = 0; i < perThread; ++i) shares += kind(i) == Send::Shared ? threads : 0;
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    repeated[t] = Entry{t, -1, &log};
    senders.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        switch (kind(i)) {
          case Send::Ranked:
            ranked[t][i] = Entry{t, i, &log};  // written before Send, read by the job
            EXPECT_EQ(messenger->Send(&ranked[t][i], &RecordEntry), 0);
            break;
          case Send::Shared:
            EXPECT_EQ(messenger->Send(sharedData, sharedJob), 0);
            break;
          case Send::Repeated:
            EXPECT_EQ(messenger->Send(&repeated[t], &RecordEntry), 0);
            break;
        }
        if (i % yieldEvery == 0) std::this_thread::yield();
      }
    });
  }
  const std::size_t logged = static_cast<std::size_t>(threads) * perThread - shares;
  {
    Watchdog watchdog(app);
    while ((log.size() < logged || *sharedRuns < shares) && !watchdog.Fired())
      app.ProcessEvents(-1);
    EXPECT_FALSE(watchdog.Fired()) << log.size() << " of " << logged << " jobs ran";
  }
  for (std::thread& sender : senders) sender.join();
  app.ProcessEvents(0);

  EXPECT_EQ(*sharedRuns, shares);
  ASSERT_EQ(log.size(), logged);
  std::vector<int> next(threads, 0);  // each sender's next send that logs
  for (const auto& [sender, rank] : log) {
    int& i = next[sender];
    if (kind(i) == Send::Shared) ++i;  // counted above
    EXPECT_EQ(rank, kind(i) == Send::Ranked ? i : -1) << "sender " << sender << ", send " << i;
    ++i;
  }
}

TEST_F(HostMessengerStressTest, RepeatedJobsMixedWithOthersRunOncePerSendInOrder) {
  int shared = 0;
  SendMixedAndCheck(
      App(), &Messenger(), 6, 6000, 700,
      [](int i) { return i % 4 == 3   ? Send::Ranked
                         : i % 4 == 2 ? Send::Shared
                                      : Send::Repeated; },
      &shared, &CountJob, &shared);
}

// As above, with more senders, and a shared job that runs nested turns of
// the loop: the walk goes on inside them while the sends go on.
struct NestingShared {
  QELApplication* app;
  int depth = 0;  // main thread only
  int runs = 0;
};

void NestTurns(void* data) {
  auto* n = static_cast<NestingShared*>(data);
  ++n->runs;
  if (n->depth > 1) return;
  ++n->depth;
  for (int turn = 0; turn < 2; ++turn) n->app->ProcessEvents(0);
  --n->depth;
}

TEST_F(HostMessengerStressTest, MixedSendsIntoNestedTurnsRunOncePerSendInOrder) {
  NestingShared nesting{&App()};
  SendMixedAndCheck(
      App(), &Messenger(), 8, 4000, 500,
      [](int i) { return i % 2 == 1    ? Send::Ranked
                         : i % 16 == 2 ? Send::Shared
                                       : Send::Repeated; },
      &nesting, &NestTurns, &nesting.runs);
}

#endif  // QEL_STRESS_TESTS

}  // namespace
