#include "ZYNSysMainThreadMsgQ.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <latch>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TypedQueueTestSupport.h"

// While set, the nothrow allocation of the queue's private data fails; every
// other allocation goes through the ordinary operator new. Replacing the
// global operator here also replaces it for the library's calls.
std::atomic<bool> gFailQueueData{false};

// The private data is allocated with the aligned form when its alignment
// exceeds the default one, so both forms are replaced.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (size == sizeof(ZYNSysMainThreadMsgQData) && gFailQueueData.load()) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  if (size == sizeof(ZYNSysMainThreadMsgQData) && gFailQueueData.load()) return nullptr;
  try {
    return ::operator new(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

namespace {

using namespace typedqueue;

constexpr const char* kWarning =
    "WARNING: ZYNSysMainThreadMsgQ::Init has not been called from the main thread. Please fix "
    "your application code to comply to the ZYNSysMainThreadMsgQ usage contract.\n";
constexpr const char* kPopFailure = "msgFIFO failed to pop";

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Starts without a queue, and without an application unless the test makes
// one; leaves neither behind.
class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Access::Singleton(), nullptr); }
  void TearDown() override {
    Access::DeInitMainThreadMsgQ();
    _app.reset();
  }
  void MakeApp() { _app = std::make_unique<QELApplication>("typed-queue-lifecycle"); }
  MessagePtr NewMessage(const char* typeName, int id = 0) {
    return MessagePtr(new CountedMessage(typeName, id, _destroyed));
  }
  // Registers a fresh callback under `typeName`, posts one message of it
  // from a worker or from this thread, and runs the loop: gives whether the
  // callback got it, once.
  bool RoundTrip(Queue* queue, const char* typeName, bool fromWorker) {
    auto cb = MakeProbe();
    if (queue->RegisterCB(cb, typeName) != S_OK) return false;
    HRESULT posted = E_FAIL;
    if (fromWorker) {
      std::thread([&] { posted = queue->Post(NewMessage(typeName)); }).join();
    } else {
      posted = queue->Post(NewMessage(typeName));
    }
    Drain(*_app);
    queue->UnregisterCB(cb, typeName);
    return posted == S_OK && cb->Calls() == 1;
  }

  std::unique_ptr<QELApplication> _app;
  std::atomic<int> _destroyed{0};
};

TEST_F(LifecycleTest, AFirstCallFromAWorkerWarnsOnceAndTheQueueWorks) {
  MakeApp();
  Queue* first = nullptr;
  Queue* second = nullptr;
  testing::internal::CaptureStdout();
  std::thread([&] {
    first = Queue::Instance();
    second = Queue::Instance();
  }).join();
  EXPECT_EQ(Queue::Instance(), first);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kWarning);

  ASSERT_NE(first, nullptr);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(RoundTrip(first, "Lifecycle.Worker", true));
}

TEST_F(LifecycleTest, AFirstCallFromTheMainThreadDoesNotWarn) {
  MakeApp();
  testing::internal::CaptureStdout();
  Queue* queue = Queue::Instance();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(RoundTrip(queue, "Lifecycle.Main", false));
}

// Init runs once: one queue for all, and one warning.
TEST_F(LifecycleTest, ConcurrentFirstCallsMakeOneQueue) {
  MakeApp();
  constexpr int kThreads = 8;
  std::vector<Queue*> got(kThreads, nullptr);
  std::latch start(kThreads);
  testing::internal::CaptureStdout();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = Queue::Instance();
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(CountOf(testing::internal::GetCapturedStdout(), kWarning), 1);
  ASSERT_NE(got[0], nullptr);
  for (Queue* q : got) EXPECT_EQ(q, got[0]);
  EXPECT_EQ(Access::Singleton(), got[0]);
  EXPECT_TRUE(RoundTrip(got[0], "Lifecycle.Concurrent", false));
}

// Without a messenger no queue is left behind, and each attempt starts
// over, warning again when it runs on a worker.
TEST_F(LifecycleTest, WithoutAMessengerGivesNullAndALaterCallSucceeds) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Queue::Instance(), nullptr);
  EXPECT_EQ(Access::Singleton(), nullptr);
  std::thread([] {
    EXPECT_EQ(Queue::Instance(), nullptr);
    EXPECT_EQ(Queue::Instance(), nullptr);
  }).join();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kWarning) + kWarning);
  EXPECT_EQ(Access::Singleton(), nullptr);
  EXPECT_EQ(Access::DeInitMainThreadMsgQ(), -1);

  MakeApp();
  Queue* queue = Queue::Instance();
  ASSERT_NE(queue, nullptr);
  EXPECT_TRUE(Access::HasBinding(queue));
  EXPECT_TRUE(RoundTrip(queue, "Lifecycle.Later", false));
}

TEST_F(LifecycleTest, TeardownGivesZeroOnceThenMinusOne) {
  EXPECT_EQ(Access::DeInitMainThreadMsgQ(), -1);
  MakeApp();
  ASSERT_NE(Queue::Instance(), nullptr);
  EXPECT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  EXPECT_EQ(Access::Singleton(), nullptr);
  EXPECT_EQ(Access::DeInitMainThreadMsgQ(), -1);
}

TEST_F(LifecycleTest, AQueueMadeAfterTeardownStartsEmpty) {
  MakeApp();
  Queue* old = Queue::Instance();
  ASSERT_NE(old, nullptr);
  auto cb = MakeProbe();
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(old->RegisterCB(cb, ("Lifecycle.Name." + std::to_string(i)).c_str()), S_OK);
  ASSERT_EQ(Access::RegistryCapacity(old), 22);
  ASSERT_EQ(cb->RefCount(), 13);

  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  EXPECT_EQ(cb->RefCount(), 1);

  Queue* fresh = Queue::Instance();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Access::RegistrySize(fresh), 0);
  EXPECT_EQ(Access::RegistryCapacity(fresh), 11);
  EXPECT_EQ(Access::FifoCount(fresh), 0);
  EXPECT_EQ(fresh->Post(NewMessage("Lifecycle.Name.0")), E_FAIL);
  EXPECT_EQ(fresh->UnregisterCB(cb, "Lifecycle.Name.0"), E_FAIL);
  EXPECT_EQ(fresh->RegisterCB(cb, "Lifecycle.Name.0"), S_OK);  // not S_FALSE
}

// DeInit by itself leaves the queue in place, bare.
TEST_F(LifecycleTest, DeInitUnregistersAllAndDropsTheBinding) {
  MakeApp();
  Queue* queue = Queue::Instance();
  ASSERT_NE(queue, nullptr);
  auto cb = MakeProbe();
  ASSERT_EQ(queue->RegisterCB(cb, "Lifecycle.DeInit"), S_OK);
  ASSERT_TRUE(Access::HasBinding(queue));

  EXPECT_EQ(Access::DeInit(queue), S_OK);
  EXPECT_FALSE(Access::HasBinding(queue));
  EXPECT_EQ(Access::RegistrySize(queue), 0);
  EXPECT_EQ(cb->RefCount(), 1);
  EXPECT_EQ(Access::Singleton(), queue);
}

// ---------------------------------------------------------------------------
// The two teardown operations, run by the tests on the main thread, from a
// worker, and from inside a callback.

struct TeardownOp {
  const char* name;
  long (*call)(Queue*);
  long done;     // its result on the main thread
  long refused;  // its result on another thread
  bool destroysTheQueue;
};

void PrintTo(const TeardownOp& op, std::ostream* os) {
  *os << op.name;
}

std::string RefusalOf(const TeardownOp& op) {
  return std::string("ZYNSysMainThreadMsgQ::") + op.name +
         " has not been called from the main thread; nothing was torn down.\n";
}

class Teardown : public LifecycleTest, public testing::WithParamInterface<TeardownOp> {};

// No binding is left to deliver the records still waiting: they are never
// delivered, and their message references go with them.
TEST_P(Teardown, LeavesNoRecordStranded) {
  const TeardownOp& op = GetParam();
  MakeApp();
  Queue* queue = Queue::Instance();
  ASSERT_NE(queue, nullptr);
  auto a = MakeProbe();
  auto b = MakeProbe();
  ASSERT_EQ(queue->RegisterCB(a, "Lifecycle.Waiting"), S_OK);
  ASSERT_EQ(queue->RegisterCB(b, "Lifecycle.Waiting"), S_OK);
  MessagePtr kept = NewMessage("Lifecycle.Waiting");
  ASSERT_EQ(queue->Post(kept), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue->Post(NewMessage("Lifecycle.Waiting")), S_OK);
  ASSERT_EQ(kept->RefCount(), 2);

  ASSERT_EQ(op.call(queue), op.done);
  EXPECT_EQ(_destroyed, 3);
  EXPECT_EQ(kept->RefCount(), 1);
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_EQ(b->RefCount(), 1);
  EXPECT_EQ(Access::Singleton() == queue, !op.destroysTheQueue);

  testing::internal::CaptureStderr();
  Drain(*_app);  // the wake-ups already sent
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(a->Calls(), 0);
  EXPECT_EQ(b->Calls(), 0);
}

// Without a main application there is no main thread and no delivery left
// to overlap: the teardown is not refused on a worker then.
TEST_F(LifecycleTest, OnceTheApplicationIsGoneAWorkerMayTearDown) {
  MakeApp();
  ASSERT_NE(Queue::Instance(), nullptr);
  _app.reset();
  int result = 0;
  testing::internal::CaptureStderr();
  std::thread([&] { result = Access::DeInitMainThreadMsgQ(); }).join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Access::Singleton(), nullptr);
}

// A worker's teardown attempts overlap the main thread's deliveries: the
// first one is made while a callback runs, the others while the loop takes
// the messages that the worker posts in between. Each is refused, and the
// queue goes on delivering.
TEST_P(Teardown, FromAWorkerRacingADelivery) {
  const TeardownOp& op = GetParam();
  constexpr int kAttempts = 32;
  MakeApp();
  Queue* queue = Queue::Instance();
  ASSERT_NE(queue, nullptr);
  std::atomic<bool> delivering{false};
  std::atomic<bool> firstAttemptMade{false};
  std::atomic<bool> workerDone{false};
  auto cb = MakeProbe([&](const MessagePtr&) {
    if (!delivering.exchange(true))
      while (!firstAttemptMade.load()) std::this_thread::yield();
  });
  ASSERT_EQ(queue->RegisterCB(cb, "Lifecycle.Worker"), S_OK);
  ASSERT_EQ(queue->Post(NewMessage("Lifecycle.Worker")), S_OK);

  std::vector<long> results;
  int posted = 0;
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    while (!delivering.load()) std::this_thread::yield();
    for (int i = 0; i < kAttempts; ++i) {
      results.push_back(op.call(queue));
      firstAttemptMade.store(true);
      posted += queue->Post(NewMessage("Lifecycle.Worker")) == S_OK;
    }
    workerDone.store(true);
  });
  while (!workerDone.load()) _app->ProcessEvents(10);
  worker.join();
  Drain(*_app);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(results, std::vector<long>(kAttempts, op.refused));
  std::string refusals;
  for (int i = 0; i < kAttempts; ++i) refusals += RefusalOf(op);
  EXPECT_EQ(err, refusals);
  EXPECT_EQ(posted, kAttempts);
  EXPECT_EQ(Access::Singleton(), queue);
  EXPECT_TRUE(Access::HasBinding(queue));
  EXPECT_EQ(Access::RegistrySize(queue), 1);
  EXPECT_EQ(cb->Calls(), 1 + kAttempts);
  EXPECT_EQ(_destroyed, 1 + kAttempts);
}

// A callback tears the queue down while its delivery still runs: the
// callbacks after it are skipped, the records still waiting are reclaimed,
// and the delivery ends on memory that is still there.
TEST_P(Teardown, FromInsideACallback) {
  const TeardownOp& op = GetParam();
  MakeApp();
  Queue* queue = Queue::Instance();
  ASSERT_NE(queue, nullptr);
  long result = 1;
  Queue* afterwards = nullptr;
  auto first = MakeProbe([&](const MessagePtr&) {
    result = op.call(queue);
    afterwards = Access::Singleton();
  });
  auto second = MakeProbe();
  ASSERT_EQ(queue->RegisterCB(first, "Lifecycle.Inside"), S_OK);
  ASSERT_EQ(queue->RegisterCB(second, "Lifecycle.Inside"), S_OK);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue->Post(NewMessage("Lifecycle.Inside")), S_OK);

  Drain(*_app);
  EXPECT_EQ(result, op.done);
  EXPECT_EQ(afterwards == queue, !op.destroysTheQueue);
  EXPECT_EQ(first->Calls(), 1);
  EXPECT_EQ(second->Calls(), 0);
  EXPECT_EQ(_destroyed, 3);
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(second->RefCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, Teardown,
    testing::Values(TeardownOp{"DeInitMainThreadMsgQ",
                               [](Queue*) -> long { return Access::DeInitMainThreadMsgQ(); }, 0, -1,
                               true},
                    TeardownOp{"DeInit", [](Queue* q) -> long { return Access::DeInit(q); }, S_OK,
                               E_FAIL, false}),
    [](const testing::TestParamInfo<TeardownOp>& tpi) { return tpi.param.name; });

// Destructors that the teardown runs, of a waiting message and of a
// callback that only the registry held, ask for the queue.
class ReachingMessage : public CountedMessage {
 public:
  ReachingMessage(const char* typeName, std::atomic<int>& destroyed, Queue*& seen)
      : CountedMessage(typeName, 0, destroyed), _seen(seen) {}
  ~ReachingMessage() override { _seen = Queue::Instance(); }

 private:
  Queue*& _seen;
};

class ReachingCallback : public ProbeCallback {
 public:
  explicit ReachingCallback(Queue*& seen) : _seen(seen) {}
  ~ReachingCallback() override { _seen = Queue::Instance(); }

 private:
  Queue*& _seen;
};

TEST_F(LifecycleTest, ADestructorRunByTheTeardownNeverGetsTheDyingQueue) {
  MakeApp();
  Queue* queue = Queue::Instance();
  ASSERT_NE(queue, nullptr);
  Queue* seenByMessage = queue;
  Queue* seenByCallback = queue;
  ASSERT_EQ(queue->RegisterCB(CallbackPtr(new ReachingCallback(seenByCallback)), "Lifecycle.Dying"),
            S_OK);
  ASSERT_EQ(
      queue->Post(MessagePtr(new ReachingMessage("Lifecycle.Dying", _destroyed, seenByMessage))),
      S_OK);

  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  EXPECT_EQ(_destroyed, 1);
  EXPECT_EQ(seenByCallback, nullptr);
  EXPECT_EQ(seenByMessage, nullptr);

  // Once the teardown is over, the next call makes a fresh queue.
  Queue* fresh = Queue::Instance();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(Access::RegistrySize(fresh), 0);
  EXPECT_EQ(Access::FifoCount(fresh), 0);
}

// A wake-up sent for a queue that was torn down before the loop ran it
// finds no queue, even when a new queue has been made since (possibly at
// the same address): it neither delivers nor takes the new queue's records.
struct LateWakeUpCase {
  const char* name;
  int postedOnTheNewQueue;
};

void PrintTo(const LateWakeUpCase& c, std::ostream* os) {
  *os << c.name;
}

class LateWakeUp : public LifecycleTest, public testing::WithParamInterface<LateWakeUpCase> {};

TEST_P(LateWakeUp, NeverReachesTheNextQueue) {
  MakeApp();
  Queue* old = Queue::Instance();
  ASSERT_NE(old, nullptr);
  auto oldCb = MakeProbe();
  ASSERT_EQ(old->RegisterCB(oldCb, "Lifecycle.Late"), S_OK);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(old->Post(NewMessage("Lifecycle.Late")), S_OK);
  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  EXPECT_EQ(_destroyed, 2);

  Queue* fresh = Queue::Instance();
  ASSERT_NE(fresh, nullptr);
  auto newCb = MakeProbe();
  ASSERT_EQ(fresh->RegisterCB(newCb, "Lifecycle.Late"), S_OK);
  const int posted = GetParam().postedOnTheNewQueue;
  for (int i = 0; i < posted; ++i) ASSERT_EQ(fresh->Post(NewMessage("Lifecycle.Late")), S_OK);

  testing::internal::CaptureStderr();
  Drain(*_app);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, kPopFailure), 0) << err;
  EXPECT_EQ(oldCb->Calls(), 0);
  EXPECT_EQ(newCb->Calls(), posted);
  EXPECT_EQ(Access::FifoCount(fresh), 0);
  EXPECT_EQ(_destroyed, 2 + posted);
}

INSTANTIATE_TEST_SUITE_P(Cases, LateWakeUp,
                         testing::Values(LateWakeUpCase{"NothingPostedOnTheNewQueue", 0},
                                         LateWakeUpCase{"PostedOnTheNewQueueBeforeTheLoopRuns", 2}),
                         [](const testing::TestParamInfo<LateWakeUpCase>& tpi) {
                           return tpi.param.name;
                         });

using LifecycleDeathTest = LifecycleTest;

TEST_F(LifecycleDeathTest, PrivateDataThatCannotBeMadeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MakeApp();
  EXPECT_DEATH(
      {
        gFailQueueData.store(true);
        Queue::Instance();
      },
      "QELFatalError: AssertionFailed:_data\n"
      "  at System\\\\QELSysMainThreadMQ\\.m\\\\src\\\\ZYNSysMainThreadMsgQ, line 84\n");
  // Only the child failed its allocation.
  EXPECT_NE(Queue::Instance(), nullptr);
}

}  // namespace
