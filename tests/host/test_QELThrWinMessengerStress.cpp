#include "QELThrWinMessenger.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "HostTestSupport.h"
#include "QELApplication.h"
#include "QELCommand.h"
#include "QELThrWinMessengerTestSupport.h"
#include "QELThreads.h"

namespace {

using hosttest::AwaitDescriptorWait;
using hosttest::CountJob;
using hosttest::Watchdog;
using messengertest::HostMessengerTest;
using messengertest::Job;
using messengertest::RecordJob;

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

// ---------------------------------------------------------------------------
// Sends that race with the application's end. They used to reach the freed
// messenger, through a pointer held or through QELThrWinInit reading the
// application as it went: AddressSanitizer and ThreadSanitizer tell.

struct EndRaceCase {
  const char* name;
  bool throughInit;  // ask QELThrWinInit at each send, as a typed post does
};

class MessengerEndRaceTest : public ::testing::TestWithParam<EndRaceCase> {};

TEST_P(MessengerEndRaceTest, SendsDuringAndAfterTheEndAreRefusedSafely) {
  constexpr int kRounds = 20;
  constexpr int kSenders = 4;
  int ran = 0;  // main thread only
  for (int round = 0; round < kRounds; ++round) {
    auto app = std::make_unique<QELApplication>("ending");
    QELThrWinMessenger* held = app->Messenger();
    std::atomic<int> started{0};
    std::atomic<bool> ended{false};
    std::atomic<int> refusedAfterEnd{0};
    std::atomic<int> acceptedAfterEnd{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; ++t)
      senders.emplace_back([&] {
        started.fetch_add(1);
        // Until well after the end; bounded, should the end never come.
        for (long i = 0; i < 100000000 && refusedAfterEnd.load() <= 100; ++i) {
          const bool after = ended.load();
          QELThrWinMessenger* m = GetParam().throughInit ? QELThrWinInit(nullptr) : held;
          const int result = m ? m->Send(&ran, &CountJob) : -1;
          if (after) {
            (result == 0 ? acceptedAfterEnd : refusedAfterEnd).fetch_add(1);
          }
        }
      });
    while (started.load() < kSenders) std::this_thread::yield();
    app->ProcessEvents(0);
    app.reset();  // while the senders send
    ended.store(true);
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(acceptedAfterEnd.load(), 0);
    EXPECT_GT(refusedAfterEnd.load(), 0);
    EXPECT_EQ(held->Send(&ran, &CountJob), -1);
    EXPECT_EQ(QELThrWinInit(nullptr), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessengerEndRaceTest,
                         ::testing::Values(EndRaceCase{"HeldPointer", false},
                                           EndRaceCase{"ThroughInit", true}),
                         [](const ::testing::TestParamInfo<EndRaceCase>& c) {
                           return std::string(c.param.name);
                         });

}  // namespace
