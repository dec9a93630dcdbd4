#include "QELThrWinMessenger.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELThreads.h"

namespace {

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

void CountJob(void* data) {
  ++*static_cast<int*>(data);
}

// Turns a blocked loop into a failed test: after a generous delay it makes
// its own descriptor readable, which wakes the loop without the messenger,
// and records that it had to. A correct run never reaches the delay.
class Watchdog {
 public:
  explicit Watchdog(QELApplication& app) : _app(app) {
    QELString name("watchdog");
    _command = new QELCommand(nullptr, &name);
    _fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    EXPECT_GE(_fd, 0);
    EXPECT_EQ(_app.AddFileDescriptor(_fd, _command, this, &Watchdog::OnReady, nullptr), 0);
    _thread = std::thread([this] {
      std::unique_lock<std::mutex> lock(_mutex);
      if (!_cv.wait_for(lock, std::chrono::seconds(20), [this] { return _done; })) {
        _fired = true;
        std::uint64_t one = 1;
        EXPECT_EQ(::write(_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
      }
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _done = true;
    }
    _cv.notify_all();
    _thread.join();
    _app.RemoveFileDescriptor(_fd, _command);
    QELCleaner::DeleteOnTransactionEnd(_command);
    ::close(_fd);
  }

  bool Fired() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _fired;
  }

 private:
  static void OnReady(QELCommand*, int descriptor, void*) {
    std::uint64_t count;
    while (::read(descriptor, &count, sizeof count) > 0) {
    }
  }

  QELApplication& _app;
  QELCommand* _command = nullptr;
  int _fd = -1;
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _done = false;
  bool _fired = false;
  std::thread _thread;
};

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
  std::thread sender([messenger, &count] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(messenger->Send(&count, &CountJob), 0);
  });
  while (count == 0 && !watchdog.Fired()) App().ProcessEvents(-1);
  sender.join();
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_EQ(count, 1);
}

// Senders that all finish before the loop runs: one wake-up for the lot.
TEST_F(HostMessengerStressTest, SendsFromSeveralThreadsBeforeOneTurnCostOneWakeUp) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::vector<Job> jobs(kThreads * kPerThread);
  std::vector<Job*> ran;
  const long before = Messenger().WakeUps();
  QELThrWinMessenger* messenger = &Messenger();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Job& job = jobs[t * kPerThread + i];
        job = Job{t, i, &ran, 0};  // written before Send, read by the job
        EXPECT_EQ(messenger->Send(&job, &RecordJob), 0);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(Messenger().WakeUps() - before, 1);
  EXPECT_EQ(App().ProcessEvents(0), kThreads * kPerThread);
  ASSERT_EQ(ran.size(), jobs.size());
  std::vector<int> next(kThreads, 0);
  for (const Job* job : ran) EXPECT_EQ(job->rank, next[job->sender]++) << "sender " << job->sender;
}

// Senders racing the loop: every job runs once, on the main thread, in each
// sender's order. A wake-up is written only when the messenger was idle, and
// it goes idle once per turn, so there are no more wake-ups than turns, plus
// one.
TEST_F(HostMessengerStressTest, SendsRacingTheLoopRunInOrderWithFewWakeUps) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<Job> jobs(kThreads * kPerThread);
  std::vector<Job*> ran;
  const long before = Messenger().WakeUps();
  QELThrWinMessenger* messenger = &Messenger();
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Job& job = jobs[t * kPerThread + i];
        job = Job{t, i, &ran, 0};
        EXPECT_EQ(messenger->Send(&job, &RecordJob), 0);
        if (i % 500 == 0) std::this_thread::yield();
      }
    });
  }
  long turns = 0;
  {
    Watchdog watchdog(App());
    while (ran.size() < jobs.size() && !watchdog.Fired()) {
      App().ProcessEvents(-1);
      ++turns;
    }
    EXPECT_FALSE(watchdog.Fired()) << ran.size() << " of " << jobs.size() << " jobs ran";
  }
  for (std::thread& sender : senders) sender.join();
  App().ProcessEvents(0);

  EXPECT_EQ(ran.size(), jobs.size());
  EXPECT_LE(Messenger().WakeUps() - before, turns + 1);
  const QELThreads::ThreadId main = QELThreads::GetCurrentThreadId();
  std::vector<int> next(kThreads, 0);
  for (const Job* job : ran) {
    EXPECT_EQ(job->rank, next[job->sender]++) << "sender " << job->sender;
    EXPECT_EQ(job->ranOn, main);
  }
}

#endif  // QEL_STRESS_TESTS

}  // namespace
