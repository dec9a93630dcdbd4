#include "QELRunOnMainThread.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "QELApplication.h"
#include "QELBaseUnknown.h"
#include "QELDiagnostics.h"
#include "QELRunOnMainThreadTestSupport.h"
#include "QELThrWinMessenger.h"
#include "QELThreads.h"

// The global operator new and delete, replaced here and so for the host's
// calls too: the single-object forms count the calling thread's
// allocations, and fail them while tFailNew is set, as when memory runs
// out. The array forms are left alone: they pair with each other.
namespace {
thread_local long tNews = 0;
thread_local bool tFailNew = false;

void* CountedAllocation(std::size_t size) noexcept {
  ++tNews;
  return tFailNew ? nullptr : std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// GCC takes the frees below for frees of what the standard operator new
// gave; these replace it, and pair with the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (void* p = CountedAllocation(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  return CountedAllocation(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t& /*unused*/) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using closuretest::Fate;
using closuretest::Token;

// A case of a table, named by its `name`.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// The tests count what one turn runs: the turn's budget, which on a slow
// machine (or under a sanitizer) could leave some jobs to the next turn,
// is lifted.
class RunOnMainThreadTest : public ::testing::Test {
 protected:
  RunOnMainThreadTest() : _app(std::make_unique<QELApplication>("closure-test")) {
    _app->SetTurnBudget(0);
  }

  QELApplication& App() { return *_app; }

  std::unique_ptr<QELApplication> _app;
};

// The closure ran once on the main thread, and was destroyed there.
void ExpectRanOnceHere(const Fate& fate) {
  const QELThreads::ThreadId here = QELThreads::GetCurrentThreadId();
  EXPECT_EQ(fate.runs.load(), 1);
  EXPECT_EQ(fate.ranOn.load(), here);
  EXPECT_EQ(fate.destructions.load(), 1);
  EXPECT_EQ(fate.destroyedOn.load(), here);
}

TEST_F(RunOnMainThreadTest, RunsOnceOnTheMainThreadOnALaterTurn) {
  Fate fate;
  ASSERT_EQ(QELRunOnMainThread([token = Token(&fate)] { token.Get()->Ran(); }), 0);
  EXPECT_EQ(fate.runs.load(), 0) << "it ran inside the call";
  EXPECT_EQ(fate.destructions.load(), 0);
  EXPECT_EQ(App().ProcessEvents(0), 1);
  ExpectRanOnceHere(fate);
  EXPECT_EQ(App().ProcessEvents(0), 0);
  EXPECT_EQ(fate.runs.load(), 1) << "it ran twice";
}

// A messenger job that appends its rank to the order.
struct Ranked {
  std::vector<int>* order;
  int rank;
};

void AppendRank(void* data) {
  const auto* ranked = static_cast<const Ranked*>(data);
  ranked->order->push_back(ranked->rank);
}

TEST_F(RunOnMainThreadTest, ClosuresAndMessengerJobsKeepTheOrderSent) {
  std::vector<int> order;
  auto closure = [&order](int rank) { return [&order, rank] { order.push_back(rank); }; };
  Ranked one{&order, 1};
  Ranked three{&order, 3};
  QELThrWinMessenger* messenger = App().Messenger();
  ASSERT_EQ(QELRunOnMainThread(closure(0)), 0);
  ASSERT_EQ(messenger->Send(&one, &AppendRank), 0);
  ASSERT_EQ(QELRunOnMainThread(closure(2)), 0);
  for (int i = 0; i < 3; ++i)  // the same job, which the messenger merges
    ASSERT_EQ(messenger->Send(&three, &AppendRank), 0);
  ASSERT_EQ(QELRunOnMainThread(closure(4)), 0);
  ASSERT_EQ(QELRunOnMainThread(closure(5)), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 3, 3, 4, 5}));
}

TEST_F(RunOnMainThreadTest, AnLvalueCallableIsCopiedAndStaysTheCallers) {
  int runs = 0;
  const auto increment = [&runs] { ++runs; };
  ASSERT_EQ(QELRunOnMainThread(increment), 0);
  increment();
  EXPECT_EQ(runs, 1);
  App().ProcessEvents(0);
  EXPECT_EQ(runs, 2);
}

TEST_F(RunOnMainThreadTest, TheCallableIsCalledAsAnRvalue) {
  // A callable that may be called only once, as an rvalue.
  struct Once {
    int* calls;
    void operator()() && { ++*calls; }
  };
  int calls = 0;
  ASSERT_EQ(QELRunOnMainThread(Once{&calls}), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// What a closure may hold: each case makes a callable that captures a token
// and checks, when called, that what it holds arrived whole; `kInline` says
// whether it fits in the closure's block.

template <std::size_t N>
std::array<unsigned char, N> Pattern() {
  std::array<unsigned char, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  return bytes;
}

// A token, a flag and `N` bytes of a known pattern.
template <std::size_t N>
auto Carrying(Fate* fate, bool* whole) {
  return [token = Token(fate), whole, bytes = Pattern<N>()] {
    token.Get()->Ran();
    *whole = bytes == Pattern<N>();
  };
}

struct MoveOnlyToken {
  static auto Make(Fate* fate, bool* whole) {
    return [token = Token(fate), whole] {
      token.Get()->Ran();
      *whole = true;
    };
  }
};

struct UniquePtrInside {
  static auto Make(Fate* fate, bool* whole) {
    return [token = Token(fate), whole, held = std::make_unique<std::string>("held")] {
      token.Get()->Ran();
      *whole = *held == "held";
    };
  }
};

// Exactly the block's room: 8 + 8 + 40 bytes.
struct FillsTheBlock {
  static auto Make(Fate* fate, bool* whole) {
    auto callable = Carrying<40>(fate, whole);
    static_assert(sizeof(callable) == qelhost::MainThreadClosure::kInlineBytes);
    return callable;
  }
};

// One byte past the block's room.
struct OneBytePastTheBlock {
  static auto Make(Fate* fate, bool* whole) { return Carrying<41>(fate, whole); }
};

struct LargeOnTheHeap {
  static auto Make(Fate* fate, bool* whole) { return Carrying<512>(fate, whole); }
};

// A callable with the alignment `A`, which checks its own address.
template <std::size_t A>
struct alignas(A) Aligned {
  Token token;
  bool* whole;
  void operator()() const {
    token.Get()->Ran();
    *whole = reinterpret_cast<std::uintptr_t>(this) % A == 0;
  }
};

struct AlignedTo16 {
  static auto Make(Fate* fate, bool* whole) { return Aligned<16>{Token(fate), whole}; }
};

struct AlignedTo64 {
  static auto Make(Fate* fate, bool* whole) { return Aligned<64>{Token(fate), whole}; }
};

// Queues the callable that `Maker` makes, and says whether it is held in
// the closure's block.
template <typename Maker>
int SendMade(Fate* fate, bool* whole, bool* heldInline) {
  auto callable = Maker::Make(fate, whole);
  *heldInline = qelhost::kClosureInline<decltype(callable)>;
  return QELRunOnMainThread(std::move(callable));
}

struct CaptureCase {
  const char* name;
  int (*send)(Fate* fate, bool* whole, bool* heldInline);
  bool heldInline;
};

const CaptureCase kCaptureCases[] = {
    {"MoveOnlyToken", &SendMade<MoveOnlyToken>, true},
    {"UniquePtrInside", &SendMade<UniquePtrInside>, true},
    {"FillsTheBlock", &SendMade<FillsTheBlock>, true},
    {"OneBytePastTheBlock", &SendMade<OneBytePastTheBlock>, false},
    {"LargeOnTheHeap", &SendMade<LargeOnTheHeap>, false},
    {"AlignedTo16", &SendMade<AlignedTo16>, true},
    {"AlignedTo64", &SendMade<AlignedTo64>, false},
};

class ClosureCaptureTest : public RunOnMainThreadTest,
                           public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(ClosureCaptureTest, ArrivesWholeRunsOnceAndIsDestroyedOnTheMainThread) {
  const CaptureCase& c = GetParam();
  Fate fate;
  bool whole = false;
  bool heldInline = false;
  ASSERT_EQ(c.send(&fate, &whole, &heldInline), 0);
  EXPECT_EQ(heldInline, c.heldInline);
  App().ProcessEvents(0);
  ExpectRanOnceHere(fate);
  EXPECT_TRUE(whole) << "what the closure held did not arrive whole";
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosureCaptureTest, ::testing::ValuesIn(kCaptureCases),
                         CaseName<CaptureCase>);

// ---------------------------------------------------------------------------
// A callable that throws: one line, and the loop goes on.

void ThrowRuntimeError() {
  throw std::runtime_error("the disk is full");
}

struct OwnError : std::exception {
  const char* what() const noexcept override { return "an error of its own"; }
};

void ThrowOwnError() {
  throw OwnError();
}

void ThrowAnInt() {
  throw 42;
}

struct ThrowCase {
  const char* name;
  void (*thrower)();
  const char* line;
};

const ThrowCase kThrowCases[] = {
    {"RuntimeError", &ThrowRuntimeError,
     "QELRunOnMainThread: the callable threw: the disk is full"},
    {"DerivedFromStdException", &ThrowOwnError,
     "QELRunOnMainThread: the callable threw: an error of its own"},
    {"NotAStdException", &ThrowAnInt,
     "QELRunOnMainThread: the callable threw: an unknown exception"},
};

// The lines the diagnostics hook receives while it is alive.
class CapturedLines {
 public:
  CapturedLines() { QELSetDiagnosticHandler(&CapturedLines::Take, this); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;
  ~CapturedLines() { QELSetDiagnosticHandler(nullptr, nullptr); }

  std::vector<std::pair<int, std::string>> lines;

 private:
  static void Take(int stream, const char* line, void* data) {
    static_cast<CapturedLines*>(data)->lines.emplace_back(stream, line);
  }
};

class ThrowingClosureTest : public RunOnMainThreadTest,
                            public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(ThrowingClosureTest, WritesOneLineAndTheNextJobRuns) {
  const ThrowCase& c = GetParam();
  const CapturedLines captured;
  Fate thrower;
  Fate next;
  ASSERT_EQ(QELRunOnMainThread([token = Token(&thrower), throws = c.thrower] {
              token.Get()->Ran();
              throws();
            }),
            0);
  ASSERT_EQ(QELRunOnMainThread([token = Token(&next)] { token.Get()->Ran(); }), 0);
  EXPECT_EQ(App().ProcessEvents(0), 2);
  ExpectRanOnceHere(thrower);
  ExpectRanOnceHere(next);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0].first, 2);
  EXPECT_EQ(captured.lines[0].second, c.line);
}

INSTANTIATE_TEST_SUITE_P(Cases, ThrowingClosureTest, ::testing::ValuesIn(kThrowCases),
                         CaseName<ThrowCase>);

// ---------------------------------------------------------------------------
// A closure that runs a nested turn, as a modal loop does, runs the closures
// queued after it there: those sent before it ran first, then its own.

TEST_F(RunOnMainThreadTest, NestedTurnInAClosureRunsTheLaterClosures) {
  std::vector<std::string> order;
  QELApplication* app = &App();
  ASSERT_EQ(QELRunOnMainThread([&order, app] {
              order.emplace_back("outer begins");
              EXPECT_EQ(QELRunOnMainThread([&order] { order.emplace_back("sent by outer"); }), 0);
              for (int turn = 0; turn < 3; ++turn) app->ProcessEvents(0);
              order.emplace_back("outer ends");
            }),
            0);
  ASSERT_EQ(QELRunOnMainThread([&order] { order.emplace_back("queued after outer"); }), 0);
  App().ProcessEvents(0);
  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "queued after outer", "sent by outer",
                                             "outer ends"}));
}

// ---------------------------------------------------------------------------
// Refusals: the callable never runs, and its copy is destroyed on the
// calling thread before the call returns.

enum class Refusal { NoApplication, ApplicationEnded, NoMemoryForTheBlock, NoMemoryForTheHeap };

struct RefusalCase {
  const char* name;
  Refusal refusal;
  bool large;
  bool fromWorker;
};

const RefusalCase kRefusalCases[] = {
    {"NoApplication_Small", Refusal::NoApplication, false, false},
    {"NoApplication_Large", Refusal::NoApplication, true, false},
    {"NoApplication_SmallFromAWorker", Refusal::NoApplication, false, true},
    {"ApplicationEnded_Small", Refusal::ApplicationEnded, false, false},
    {"ApplicationEnded_Large", Refusal::ApplicationEnded, true, false},
    {"ApplicationEnded_LargeFromAWorker", Refusal::ApplicationEnded, true, true},
    {"NoMemoryForTheBlock_Small", Refusal::NoMemoryForTheBlock, false, false},
    {"NoMemoryForTheBlock_Large", Refusal::NoMemoryForTheBlock, true, false},
    {"NoMemoryForTheBlock_SmallFromAWorker", Refusal::NoMemoryForTheBlock, false, true},
    {"NoMemoryForTheHeap_Large", Refusal::NoMemoryForTheHeap, true, false},
    {"NoMemoryForTheHeap_LargeFromAWorker", Refusal::NoMemoryForTheHeap, true, true},
};

// What one refused call saw: its result, and the closure's fate just after.
struct Refused {
  int result = 0;
  int runsAtReturn = -1;
  int destructionsAtReturn = -1;
  QELThreads::ThreadId caller = 0;
};

Refused CallRefused(const RefusalCase& c, Fate* fate) {
  Refused seen;
  seen.caller = QELThreads::GetCurrentThreadId();
  bool whole = false;
  if (c.refusal == Refusal::NoMemoryForTheHeap) tFailNew = true;
  seen.result = c.large ? QELRunOnMainThread(LargeOnTheHeap::Make(fate, &whole))
                        : QELRunOnMainThread(MoveOnlyToken::Make(fate, &whole));
  tFailNew = false;
  seen.runsAtReturn = fate->runs.load();
  seen.destructionsAtReturn = fate->destructions.load();
  return seen;
}

class RefusedClosureTest : public ::testing::TestWithParam<RefusalCase> {
 protected:
  ~RefusedClosureTest() override { QELBaseUnknown::FailAllocation(0); }
};

TEST_P(RefusedClosureTest, IsDestroyedOnTheCallingThreadAndNeverRuns) {
  const RefusalCase& c = GetParam();
  ASSERT_EQ(QELApplication::MainApplication(), nullptr);
  std::unique_ptr<QELApplication> app;
  if (c.refusal != Refusal::NoApplication) app = std::make_unique<QELApplication>("refusing");
  if (c.refusal == Refusal::ApplicationEnded) app.reset();
  // The next host allocation fails: the closure's block.
  if (c.refusal == Refusal::NoMemoryForTheBlock) QELBaseUnknown::FailAllocation(1);
  Fate fate;
  Refused seen;
  if (c.fromWorker) {
    std::thread([&] { seen = CallRefused(c, &fate); }).join();
  } else {
    seen = CallRefused(c, &fate);
  }
  EXPECT_EQ(seen.result, -1);
  EXPECT_EQ(seen.runsAtReturn, 0);
  EXPECT_EQ(seen.destructionsAtReturn, 1) << "not destroyed before the call returned";
  EXPECT_EQ(fate.destroyedOn.load(), seen.caller);
  if (app) {
    EXPECT_EQ(app->ProcessEvents(0), 0) << "a refused closure was queued";
  }
  EXPECT_EQ(fate.runs.load(), 0);
  EXPECT_EQ(fate.destructions.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedClosureTest, ::testing::ValuesIn(kRefusalCases),
                         CaseName<RefusalCase>);

// ---------------------------------------------------------------------------
// Closures still queued when the application ends: they used to be dropped
// with the messenger's other jobs, never destroyed, and what they held
// leaked. Now each is destroyed once, not run, on the main thread.

// Queues a closure from its own destruction, as a capture's destructor may.
class Requeue {
 public:
  Requeue(Fate* inner, int* result) : _inner(inner), _result(result) {}
  Requeue(Requeue&& other) noexcept
      : _inner(std::exchange(other._inner, nullptr)), _result(other._result) {}
  Requeue& operator=(Requeue&&) = delete;
  ~Requeue() {
    if (_inner) *_result = QELRunOnMainThread([token = Token(_inner)] { token.Get()->Ran(); });
  }

 private:
  Fate* _inner;
  int* _result;
};

TEST_F(RunOnMainThreadTest, ClosuresLeftAtTheEndAreDestroyedOnceWithoutRunning) {
  constexpr int kClosures = 12;
  std::vector<Fate> fates(kClosures);
  Fate inner;
  int innerResult = 0;
  int plainRuns = 0;
  bool whole = false;
  QELThrWinMessenger* messenger = App().Messenger();
  // A turn first, so that the messenger reuses what it took; then small and
  // large closures between plain jobs, some of them repeated.
  ASSERT_EQ(QELRunOnMainThread([] {}), 0);
  App().ProcessEvents(0);
  for (int i = 0; i < kClosures; ++i) {
    ASSERT_EQ(i % 3 == 0 ? QELRunOnMainThread(LargeOnTheHeap::Make(&fates[i], &whole))
                         : QELRunOnMainThread(UniquePtrInside::Make(&fates[i], &whole)),
              0);
    for (int repeat = 0; repeat <= i % 4; ++repeat)
      ASSERT_EQ(messenger->Send(&plainRuns, [](void* data) { ++*static_cast<int*>(data); }), 0);
  }
  ASSERT_EQ(QELRunOnMainThread([requeue = Requeue(&inner, &innerResult)] {}), 0);
  _app.reset();
  for (int i = 0; i < kClosures; ++i) {
    EXPECT_EQ(fates[i].runs.load(), 0) << "closure " << i;
    EXPECT_EQ(fates[i].destructions.load(), 1) << "closure " << i;
    EXPECT_EQ(fates[i].destroyedOn.load(), QELThreads::GetCurrentThreadId()) << "closure " << i;
  }
  EXPECT_EQ(plainRuns, 0);
  EXPECT_EQ(innerResult, -1) << "a closure queued as the application ends must be refused";
  EXPECT_EQ(inner.runs.load(), 0);
  EXPECT_EQ(inner.destructions.load(), 1);
}

// ---------------------------------------------------------------------------
// The messenger's droppers.

// A job whose data is its rank, which the dropper logs.
std::vector<int>* gDropped = nullptr;
void RankedJob(void* /*data*/) {}
void LogDropped(void* data) {
  gDropped->push_back(*static_cast<const int*>(data));
}

class MessengerDropperTest : public RunOnMainThreadTest {
 protected:
  MessengerDropperTest() { gDropped = &dropped; }
  ~MessengerDropperTest() override {
    QELThrWinMessenger::SetDropper(&RankedJob, nullptr);
    gDropped = nullptr;
  }

  std::vector<int> dropped;
};

TEST_F(MessengerDropperTest, JobsLeftAtTheEndReachTheirDropperOncePerSendInOrder) {
  ASSERT_EQ(QELThrWinMessenger::SetDropper(&RankedJob, &LogDropped), 0);
  int ranks[6] = {0, 1, 2, 3, 4, 5};
  int other = 0;
  QELThrWinMessenger* messenger = App().Messenger();
  // Two sends of rank 0, taken by a turn that leaves their run open, then
  // one more, counted into the run opened again.
  ASSERT_EQ(messenger->Send(&ranks[0], &RankedJob), 0);
  ASSERT_EQ(messenger->Send(&ranks[0], &RankedJob), 0);
  App().ProcessEvents(0);
  ASSERT_EQ(messenger->Send(&ranks[0], &RankedJob), 0);
  ASSERT_EQ(messenger->Send(&ranks[1], &RankedJob), 0);
  ASSERT_EQ(messenger->Send(&other, [](void* data) { ++*static_cast<int*>(data); }), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(messenger->Send(&ranks[2], &RankedJob), 0);
  ASSERT_EQ(messenger->Send(&ranks[3], &RankedJob), 0);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(messenger->Send(&ranks[4], &RankedJob), 0);
  _app.reset();
  EXPECT_EQ(dropped, (std::vector<int>{0, 1, 2, 2, 2, 3, 4, 4}));
  EXPECT_EQ(other, 0);
}

TEST_F(MessengerDropperTest, AWithdrawnDropperIsNoLongerCalled) {
  ASSERT_EQ(QELThrWinMessenger::SetDropper(&RankedJob, &LogDropped), 0);
  ASSERT_EQ(QELThrWinMessenger::SetDropper(&RankedJob, nullptr), 0);
  int rank = 7;
  ASSERT_EQ(App().Messenger()->Send(&rank, &RankedJob), 0);
  _app.reset();
  EXPECT_TRUE(dropped.empty());
}

TEST(MessengerDropperRegistryTest, RefusesANullFunction) {
  EXPECT_EQ(QELThrWinMessenger::SetDropper(nullptr, &LogDropped), -1);
}

template <int N>
void NumberedJob(void* /*data*/) {}

TEST(MessengerDropperRegistryTest, HoldsAtMostItsBoundAndFreesWithdrawnEntries) {
  const QELThrWinJob jobs[] = {&NumberedJob<0>, &NumberedJob<1>, &NumberedJob<2>,
                               &NumberedJob<3>, &NumberedJob<4>, &NumberedJob<5>,
                               &NumberedJob<6>, &NumberedJob<7>, &NumberedJob<8>};
  static_assert(std::size(jobs) > QELThrWinMessenger::kMaxDroppers);
  // The closures' dropper holds one entry already.
  std::size_t registered = 0;
  while (registered < std::size(jobs) &&
         QELThrWinMessenger::SetDropper(jobs[registered], &LogDropped) == 0)
    ++registered;
  EXPECT_EQ(registered, static_cast<std::size_t>(QELThrWinMessenger::kMaxDroppers - 1));
  ASSERT_LT(registered, std::size(jobs));
  EXPECT_EQ(QELThrWinMessenger::SetDropper(jobs[0], &RankedJob), 0) << "a replacement is no entry";
  EXPECT_EQ(QELThrWinMessenger::SetDropper(jobs[0], nullptr), 0);
  EXPECT_EQ(QELThrWinMessenger::SetDropper(jobs[registered], &LogDropped), 0)
      << "the withdrawn entry is free again";
  for (std::size_t i = 1; i <= registered; ++i)
    EXPECT_EQ(QELThrWinMessenger::SetDropper(jobs[i], nullptr), 0);
}

// ---------------------------------------------------------------------------
// Allocations per closure in steady state, on one thread: none for one that
// fits the block, one (its heap copy) for one that does not.

struct AllocationCase {
  const char* name;
  int (*send)(long* ran);
  long perCall;
};

int SendSmall(long* ran) {
  return QELRunOnMainThread([ran, bytes = Pattern<40>()] { *ran += bytes[0]; });
}
int SendLarge(long* ran) {
  return QELRunOnMainThread([ran, bytes = Pattern<200>()] { *ran += bytes[0]; });
}

const AllocationCase kAllocationCases[] = {
    {"SmallFromThePools", &SendSmall, 0},
    {"LargeOnTheHeap", &SendLarge, 1},
};

class ClosureAllocationTest : public RunOnMainThreadTest,
                              public ::testing::WithParamInterface<AllocationCase> {};

TEST_P(ClosureAllocationTest, SteadyStateCostsTheHeapOnlyForALargeClosure) {
  constexpr int kRounds = 100;
  constexpr int kPerRound = 100;
  const AllocationCase& c = GetParam();
  long ran = 0;
  int refused = 0;
  auto rounds = [&](int count) {
    for (int round = 0; round < count; ++round) {
      for (int i = 0; i < kPerRound; ++i) refused += c.send(&ran) != 0;
      App().ProcessEvents(0);
    }
  };
  rounds(5);  // the pools' blocks and the messenger's lists are made here
  const long before = tNews;
  rounds(kRounds);
  const long allocations = tNews - before;
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(ran, (5 + kRounds) * kPerRound);
  EXPECT_EQ(allocations, c.perCall * kRounds * kPerRound);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClosureAllocationTest, ::testing::ValuesIn(kAllocationCases),
                         CaseName<AllocationCase>);

}  // namespace
