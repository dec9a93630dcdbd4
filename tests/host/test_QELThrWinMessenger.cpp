#include "QELThrWinMessenger.h"

#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplication.h"
#include "QELCommand.h"
#include "QELThrWinMessengerTestSupport.h"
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

using hosttest::CountJob;
using hosttest::Watchdog;
using messengertest::HostMessengerTest;
using messengertest::Job;
using messengertest::RecordJob;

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

}  // namespace
