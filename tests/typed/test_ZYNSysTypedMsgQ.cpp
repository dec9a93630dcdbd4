// Tests of the typed layer over the typed queue: type names from C++
// types, callables of the message's type, the underlying results, and
// delivery across shared libraries.
#include "ZYNSysTypedMsgQ.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "QELDiagnostics.h"
#include "QELThreads.h"
#include "TypedLibraries.h"
#include "TypedQueueTestSupport.h"
#include "TypedSharedMessage.h"

namespace {

using namespace typedqueue;

// Counts its destruction in a counter of the test's, when given one.
struct Ping : ZYNSysMessageOf<Ping> {
  explicit Ping(int n, std::atomic<int>* destroyedCount = nullptr)
      : number(n), destroyed(destroyedCount) {}
  ~Ping() override {
    if (destroyed) destroyed->fetch_add(1);
  }
  const int number;
  std::atomic<int>* const destroyed;
};

struct Pong : ZYNSysMessageOf<Pong> {
  explicit Pong(int n) : number(n) {}
  const int number;
};

// Derived from a typed message: a Ping to Ping's callbacks, and no typed
// message of its own, since its type name would be Ping's.
struct LoudPing : Ping {
  LoudPing() : Ping(0) {}
};

using Pings = ZYNSysTypedMsgQ<Ping>;
using Pongs = ZYNSysTypedMsgQ<Pong>;
using PingPtr = ZYNSysSharedPtr<Ping>;

// Whether RegisterCB for T takes a callable of type F.
template <typename T, typename F>
concept Registers = requires(F f) {
  ZYNSysTypedMsgQ<T>::RegisterCB(f);
};

// ---------------------------------------------------------------------------
// What the compiler accepts.

// The shared pointer's conversion used to be offered for any pair of types
// and to fail only inside its body: overload resolution and the traits saw
// a pointer to Pong convert to a pointer to Ping.
TEST(TypedMsgQCompile, SharedPtrConvertsOnlyWhereTheRawPointerDoes) {
  static_assert(!std::is_convertible_v<ZYNSysSharedPtr<Pong>, PingPtr>);
  static_assert(!std::is_constructible_v<PingPtr, const ZYNSysSharedPtr<Pong>&>);
  static_assert(std::is_convertible_v<PingPtr, MessagePtr>);
  static_assert(std::is_convertible_v<ZYNSysSharedPtr<LoudPing>, PingPtr>);
  static_assert(!std::is_convertible_v<MessagePtr, PingPtr>);
}

TEST(TypedMsgQCompile, PostTakesOnlyItsOwnType) {
  static_assert(std::is_invocable_v<decltype(&Pings::Post), PingPtr>);
  static_assert(std::is_invocable_v<decltype(&Pings::Post), ZYNSysSharedPtr<LoudPing>>);
  static_assert(!std::is_invocable_v<decltype(&Pings::Post), ZYNSysSharedPtr<Pong>>);
  static_assert(!std::is_invocable_v<decltype(&Pings::Post), MessagePtr>);
}

TEST(TypedMsgQCompile, RegisterTakesCallablesOfItsOwnType) {
  static_assert(Registers<Ping, void (*)(const Ping&)>);
  static_assert(Registers<Ping, void (*)(PingPtr)>);
  static_assert(Registers<Ping, void (*)(const Queue::Message&)>);
  static_assert(!Registers<Ping, void (*)(const Pong&)>);
  static_assert(!Registers<Ping, void (*)(ZYNSysSharedPtr<Pong>)>);
  static_assert(!Registers<Ping, void (*)()>);
}

TEST(TypedMsgQCompile, TypeNameIsTheMangledNameOfTheType) {
  static_assert(ZYNSysTypedMessage<Ping>);
  static_assert(!ZYNSysTypedMessage<LoudPing>);
  EXPECT_STREQ(ZYNSysMessageOf<Ping>::TypeName(), typeid(Ping).name());
  EXPECT_STRNE(ZYNSysMessageOf<Ping>::TypeName(), ZYNSysMessageOf<Pong>::TypeName());
  const PingPtr ping(new Ping(1));
  EXPECT_EQ(ping->_typeName, ZYNSysMessageOf<Ping>::TypeName());
}

// ---------------------------------------------------------------------------
// Delivery to callables.

// The diagnostic lines written while it lives.
class DiagnosticLines {
 public:
  DiagnosticLines() { QELSetDiagnosticHandler(Collect, this); }
  DiagnosticLines(const DiagnosticLines&) = delete;
  DiagnosticLines& operator=(const DiagnosticLines&) = delete;
  ~DiagnosticLines() { QELSetDiagnosticHandler(nullptr, nullptr); }
  const std::vector<std::string>& Lines() const { return _lines; }

 private:
  static void Collect(int stream, const char* line, void* data) {
    if (stream == 2) static_cast<DiagnosticLines*>(data)->_lines.emplace_back(line);
  }
  std::vector<std::string> _lines;  // main thread only, where callbacks run
};

std::string SkippedLine(const char* typeName) {
  return std::string("ZYNSysTypedMsgQ: a message of type name ") + typeName +
         " is not of its callback's type; that callback was skipped.";
}

// What a callable saw: the numbers, the threads, and the messages it kept.
struct Seen {
  void Note(const Ping& ping) {
    numbers.push_back(ping.number);
    threads.push_back(QELThreads::GetCurrentThreadId());
  }
  std::vector<int> numbers;
  std::vector<QELThreads::ThreadId> threads;
  std::vector<PingPtr> kept;
};

struct CallableCase {
  const char* name;
  std::function<CallbackPtr(Seen*)> registerCB;
  int destroyedAfterDelivery;  // 0 when the callable keeps the message
};

const CallableCase kCallables[] = {
    {"ConstReference",
     [](Seen* seen) { return Pings::RegisterCB([seen](const Ping& ping) { seen->Note(ping); }); },
     1},
    {"SharedPointer",
     [](Seen* seen) {
       return Pings::RegisterCB([seen](PingPtr ping) {
         seen->Note(*ping);
         seen->kept.push_back(std::move(ping));
       });
     },
     0},
    {"GenericTakesTheReference",
     [](Seen* seen) { return Pings::RegisterCB([seen](const auto& ping) { seen->Note(ping); }); },
     1},
};

class TypedCallables : public TypedQueueTest, public testing::WithParamInterface<CallableCase> {};

TEST_P(TypedCallables, ReceiveEachMessageOnceOnTheMainThread) {
  Seen seen;
  const CallbackPtr callback = GetParam().registerCB(&seen);
  ASSERT_TRUE(callback);
  ASSERT_EQ(Pings::PostNew(7, &_destroyed), S_OK);
  ASSERT_EQ(Pings::Post(PingPtr(new Ping(8, &_destroyed))), S_OK);
  EXPECT_TRUE(seen.numbers.empty()) << "delivered inside Post";
  Drain();
  EXPECT_EQ(seen.numbers, (std::vector<int>{7, 8}));
  for (QELThreads::ThreadId id : seen.threads)
    EXPECT_EQ(id, QELThreads::GetMainThread()->GetThreadId());
  EXPECT_EQ(_destroyed.load(), 2 * GetParam().destroyedAfterDelivery);
  for (const PingPtr& kept : seen.kept) EXPECT_EQ(kept->RefCount(), 1);
  seen.kept.clear();
  EXPECT_EQ(_destroyed.load(), 2);
  EXPECT_EQ(Pings::UnregisterCB(callback), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TypedCallables, testing::ValuesIn(kCallables),
                         [](const auto& c) { return std::string(c.param.name); });

using TypedMsgQTest = TypedQueueTest;

TEST_F(TypedMsgQTest, StatefulLambdaKeepsItsStateAndGoesWithItsCallback) {
  auto state = std::make_shared<int>(0);
  std::vector<std::pair<int, int>> seen;  // number, calls so far
  CallbackPtr callback = Pings::RegisterCB([state, &seen, calls = 0](const Ping& ping) mutable {
    seen.emplace_back(ping.number, ++calls);
    *state += ping.number;
  });
  ASSERT_TRUE(callback);
  EXPECT_EQ(state.use_count(), 2) << "the callback holds one copy of the callable";
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Pings::PostNew(n), S_OK);
  Drain();
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(*state, 6);

  EXPECT_EQ(Pings::UnregisterCB(callback), S_OK);
  EXPECT_EQ(state.use_count(), 2) << "the caller's pointer still holds the callback";
  callback.Reset();
  EXPECT_EQ(state.use_count(), 1);
}

TEST_F(TypedMsgQTest, UnregisterByTheReturnedCallbackWithdrawsItFromWaitingMessages) {
  Seen seen;
  const CallbackPtr callback = kCallables[0].registerCB(&seen);
  ASSERT_TRUE(callback);
  ASSERT_EQ(Pings::PostNew(1, &_destroyed), S_OK);
  EXPECT_EQ(Pongs::UnregisterCB(callback), E_FAIL) << "not registered for Pong";
  EXPECT_EQ(Pings::UnregisterCB(callback), S_OK);
  Drain();
  EXPECT_TRUE(seen.numbers.empty());
  EXPECT_EQ(_destroyed.load(), 1);
  EXPECT_EQ(Pings::UnregisterCB(callback), E_FAIL) << "no longer registered";
  EXPECT_EQ(Pings::PostNew(2), E_FAIL) << "no callback registered for Ping";
}

// Each registration makes a callback of its own: two registrations of one
// callable are two callbacks, each called once per message, and each
// registered under Ping's type name.
TEST_F(TypedMsgQTest, EachRegistrationMakesACallbackOfItsOwn) {
  int calls = 0;
  const auto count = [&calls](const Ping& /*ping*/) { ++calls; };
  const CallbackPtr first = Pings::RegisterCB(count);
  const CallbackPtr second = Pings::RegisterCB(count);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.Get(), second.Get());
  EXPECT_EQ(_queue->RegisterCB(first, ZYNSysMessageOf<Ping>::TypeName()), S_FALSE);
  ASSERT_EQ(Pings::PostNew(1), S_OK);
  Drain();
  EXPECT_EQ(calls, 2);
}

// ---------------------------------------------------------------------------
// The results: each typed operation gives what the queue's own gives in the
// same state, and leaves the message's references as it does.

struct ResultCase {
  const char* name;
  bool registered;  // whether a Ping callback is registered first
  // The operation, typed and then untyped, given that callback (null when
  // none is registered) and a destruction counter for the messages it makes.
  std::function<HRESULT(CallbackPtr, std::atomic<int>*)> typed;
  std::function<HRESULT(Queue*, CallbackPtr, std::atomic<int>*)> untyped;
  HRESULT expected;
  int destroyedAtReturn;  // messages destroyed before the operation returned
};

const char* PingName() {
  return ZYNSysMessageOf<Ping>::TypeName();
}

const ResultCase kResults[] = {
    {"PostWithoutRegistration", false,
     [](CallbackPtr, std::atomic<int>* d) { return Pings::Post(PingPtr(new Ping(1, d))); },
     [](Queue* q, CallbackPtr, std::atomic<int>* d) { return q->Post(MessagePtr(new Ping(1, d))); },
     E_FAIL, 1},
    {"PostNewWithoutRegistration", false,
     [](CallbackPtr, std::atomic<int>* d) { return Pings::PostNew(1, d); },
     [](Queue* q, CallbackPtr, std::atomic<int>* d) { return q->Post(MessagePtr(new Ping(1, d))); },
     E_FAIL, 1},
    {"PostNull", true, [](CallbackPtr, std::atomic<int>*) { return Pings::Post(PingPtr()); },
     [](Queue* q, CallbackPtr, std::atomic<int>*) { return q->Post(MessagePtr()); }, E_FAIL, 0},
    {"PostRegistered", true, [](CallbackPtr, std::atomic<int>* d) { return Pings::PostNew(1, d); },
     [](Queue* q, CallbackPtr, std::atomic<int>* d) { return q->Post(MessagePtr(new Ping(1, d))); },
     S_OK, 0},
    {"UnregisterRegistered", true,
     [](CallbackPtr cb, std::atomic<int>*) { return Pings::UnregisterCB(std::move(cb)); },
     [](Queue* q, CallbackPtr cb, std::atomic<int>*) { return q->UnregisterCB(cb, PingName()); },
     S_OK, 0},
    {"UnregisterTwice", true,
     [](CallbackPtr cb, std::atomic<int>*) {
       Pings::UnregisterCB(cb);
       return Pings::UnregisterCB(cb);
     },
     [](Queue* q, CallbackPtr cb, std::atomic<int>*) {
       q->UnregisterCB(cb, PingName());
       return q->UnregisterCB(cb, PingName());
     },
     E_FAIL, 0},
    {"UnregisterNull", true,
     [](CallbackPtr, std::atomic<int>*) { return Pings::UnregisterCB(CallbackPtr()); },
     [](Queue* q, CallbackPtr, std::atomic<int>*) { return q->UnregisterCB({}, PingName()); },
     E_FAIL, 0},
    {"UnregisterUnderAnotherType", true,
     [](CallbackPtr cb, std::atomic<int>*) { return Pongs::UnregisterCB(std::move(cb)); },
     [](Queue* q, CallbackPtr cb, std::atomic<int>*) {
       return q->UnregisterCB(cb, ZYNSysMessageOf<Pong>::TypeName());
     },
     E_FAIL, 0},
};

class TypedResults : public TypedQueueTest, public testing::WithParamInterface<ResultCase> {
 protected:
  // Runs `operation` on a fresh queue, with a Ping callback registered
  // first when the case says so; gives its result and checks what it
  // destroyed before it returned.
  HRESULT RunOnAFreshQueue(
      const std::function<HRESULT(CallbackPtr, std::atomic<int>*)>& operation) {
    Access::DeInitMainThreadMsgQ();
    _queue = Queue::Instance();
    EXPECT_NE(_queue, nullptr);
    CallbackPtr callback;
    if (GetParam().registered) callback = Pings::RegisterCB([](const Ping& /*ping*/) {});
    std::atomic<int> destroyed{0};
    const HRESULT result = operation(callback, &destroyed);
    EXPECT_EQ(destroyed.load(), GetParam().destroyedAtReturn);
    Drain();  // what was posted goes before `destroyed` does
    Access::DeInitMainThreadMsgQ();
    return result;
  }
};

TEST_P(TypedResults, AreTheQueuesOwn) {
  const ResultCase& c = GetParam();
  EXPECT_EQ(RunOnAFreshQueue(c.typed), c.expected) << "typed";
  EXPECT_EQ(RunOnAFreshQueue([&](CallbackPtr cb, std::atomic<int>* d) {
              return c.untyped(Queue::Instance(), std::move(cb), d);
            }),
            c.expected)
      << "untyped";
  _queue = Queue::Instance();  // for the fixture's teardown
}

INSTANTIATE_TEST_SUITE_P(Operations, TypedResults, testing::ValuesIn(kResults),
                         [](const auto& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------------------
// Other types.

TEST_F(TypedMsgQTest, MessageOfAnotherTypeNeverReachesTheCallable) {
  std::vector<int> pings;
  std::vector<int> pongs;
  ASSERT_TRUE(Pings::RegisterCB([&pings](const Ping& ping) { pings.push_back(ping.number); }));
  ASSERT_TRUE(Pongs::RegisterCB([&pongs](const Pong& pong) { pongs.push_back(pong.number); }));
  ASSERT_EQ(Pongs::PostNew(5), S_OK);
  ASSERT_EQ(Pings::PostNew(6), S_OK);
  ASSERT_EQ(Pings::Post(ZYNSysSharedPtr<LoudPing>(new LoudPing)), S_OK);
  DiagnosticLines lines;
  Drain();
  EXPECT_EQ(pings, (std::vector<int>{6, 0}));
  EXPECT_EQ(pongs, std::vector<int>{5});
  EXPECT_TRUE(lines.Lines().empty());
}

// A message under Ping's type name that is not a Ping, as an untyped
// client or another library's type of the same name can post.
struct Impostor : Queue::Message {
  Impostor() : Message(ZYNSysMessageOf<Ping>::TypeName()) {}
};

TEST_F(TypedMsgQTest, MessageUnderTheTypeNameThatIsNotOfTheTypeIsSkippedWithALine) {
  int pings = 0;
  auto probe = MakeProbe();
  ASSERT_TRUE(Pings::RegisterCB([&pings](const Ping& /*ping*/) { ++pings; }));
  ASSERT_EQ(_queue->RegisterCB(probe, PingName()), S_OK);
  ASSERT_EQ(_queue->Post(MessagePtr(new Impostor)), S_OK);
  DiagnosticLines lines;
  Drain();
  EXPECT_EQ(pings, 0);
  EXPECT_EQ(probe->Calls(), 1) << "an untyped callback still gets it";
  EXPECT_EQ(lines.Lines(), std::vector<std::string>{SkippedLine(PingName())});
}

// ---------------------------------------------------------------------------
// Several threads.

TEST_F(TypedMsgQTest, PostsFromSeveralThreadsArriveOnceInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::vector<int>> received(kThreads);
  int total = 0;
  ASSERT_TRUE(Pings::RegisterCB([&](const Ping& ping) {
    received[ping.number / kEach].push_back(ping.number % kEach);
    ++total;
  }));
  std::atomic<int> refused{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([t, &refused] {
      for (int i = 0; i < kEach; ++i)
        if (Pings::PostNew(t * kEach + i) != S_OK) refused.fetch_add(1);
    });
  }
  // The loop delivers while the threads post; a bounded number of turns.
  for (int turn = 0; turn < 10000 && total < kThreads * kEach; ++turn) _app->ProcessEvents(10);
  for (std::thread& poster : posters) poster.join();
  Drain();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(total, kThreads * kEach);
  std::vector<int> inOrder(kEach);
  for (int i = 0; i < kEach; ++i) inOrder[i] = i;
  for (const std::vector<int>& fromOne : received) EXPECT_EQ(fromOne, inOrder);
}

// ---------------------------------------------------------------------------
// Across shared libraries.

TEST_F(TypedMsgQTest, OneTypeInTwoLibrariesIsDeliveredAcrossThem) {
  std::vector<int> seen;
  const TypedLibraryCallback callback = TypedSharedRegister(&seen);
  ASSERT_TRUE(callback);
  DiagnosticLines lines;
  for (int value = 1; value <= 3; ++value) ASSERT_EQ(TypedSharedPost(value), S_OK);
  ASSERT_EQ(ZYNSysTypedMsgQ<Shared>::PostNew(4), S_OK) << "and from this program";
  Drain();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(lines.Lines().empty());
  // This program's Shared is the libraries' too: it unregisters theirs.
  EXPECT_EQ(ZYNSysTypedMsgQ<Shared>::UnregisterCB(callback), S_OK);
  EXPECT_EQ(TypedSharedPost(5), E_FAIL);
}

TEST_F(TypedMsgQTest, SameNamedTypesOfTwoLibrariesAreNotHandedToEachOther) {
  std::vector<int> inRegistrar;
  std::vector<int> inPoster;
  ASSERT_TRUE(TypedLocalRegister(&inRegistrar));
  DiagnosticLines lines;
  // The names are equal: the registrar's callback is captured for the
  // poster's message, and skipped at its delivery.
  ASSERT_EQ(TypedLocalPost(1), S_OK);
  Drain();
  EXPECT_TRUE(inRegistrar.empty());
  ASSERT_EQ(lines.Lines().size(), 1u);
  EXPECT_EQ(lines.Lines()[0].rfind("ZYNSysTypedMsgQ: a message of type name ", 0), 0u);
  EXPECT_NE(lines.Lines()[0].find("Local"), std::string::npos);

  // The poster's own callback receives its own type.
  ASSERT_TRUE(TypedLocalRegisterInPoster(&inPoster));
  ASSERT_EQ(TypedLocalPost(2), S_OK);
  Drain();
  EXPECT_EQ(inPoster, std::vector<int>{2});
  EXPECT_TRUE(inRegistrar.empty());
  EXPECT_EQ(lines.Lines().size(), 2u);
}

}  // namespace
