#include "ZYNSysMainThreadMsgQ.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QELBaseUnknown.h"
#include "QELThrWinMessenger.h"
#include "QELTrace.h"
#include "TypedQueueTestSupport.h"

namespace {

using namespace typedqueue;

constexpr const char* kPopFailure =
    "ZYNSysMainThreadMsgQ::OnMessageReceived: msgFIFO failed to pop a message with HRESULT: "
    "-2147467259\n";

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Post's results, and what it does with the reference it is given.

enum class Posted { Null, RegisteredType, OtherType, NullTypeName };

struct PostCase {
  const char* name;
  Posted message;
  HRESULT expected;
  bool queued;
  bool recordAllocationFails = false;
};

void PrintTo(const PostCase& c, std::ostream* os) {
  *os << c.name;
}

class PostResults : public TypedQueueTest, public testing::WithParamInterface<PostCase> {
 protected:
  MessagePtr Make(Posted kind) {
    switch (kind) {
      case Posted::Null:
        return MessagePtr();
      case Posted::RegisteredType:
        return NewMessage("Post.Registered");
      case Posted::OtherType:
        return NewMessage("Post.Other");
      case Posted::NullTypeName:
        return NewMessage(nullptr);
    }
    return MessagePtr();
  }
};

TEST_P(PostResults, ResultQueueAndReferences) {
  const PostCase& c = GetParam();
  auto cb = MakeProbe();
  ASSERT_EQ(_queue->RegisterCB(cb, "Post.Registered"), S_OK);
  QELThrWinMessenger* messenger = _app->Messenger();
  const long wakeUps = messenger->WakeUps();
  const int queued = c.queued ? 1 : 0;
  const int made = c.message == Posted::Null ? 0 : 1;

  // The record is the first allocation that the test switch counts in a Post.
  auto post = [&](MessagePtr message) {
    if (c.recordAllocationFails) QELBaseUnknown::FailAllocation(1);
    const HRESULT result = _queue->Post(std::move(message));
    QELBaseUnknown::FailAllocation(0);
    return result;
  };

  // With the caller keeping a reference: only the record may keep another.
  MessagePtr kept = Make(c.message);
  EXPECT_EQ(post(kept), c.expected);
  if (kept) {
    EXPECT_EQ(kept->RefCount(), 1 + queued);
  }
  EXPECT_EQ(Access::FifoCount(_queue), queued);
  EXPECT_EQ(messenger->WakeUps(), wakeUps + queued);  // no wake-up without a record
  kept.Reset();
  EXPECT_EQ(_destroyed, made - queued);

  // With Post holding the only reference: a refused message dies inside it.
  EXPECT_EQ(post(Make(c.message)), c.expected);
  EXPECT_EQ(_destroyed, 2 * (made - queued));
  EXPECT_EQ(Access::FifoCount(_queue), 2 * queued);

  Drain();
  EXPECT_EQ(cb->Calls(), 2 * queued);
  EXPECT_EQ(_destroyed, 2 * made);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostResults,
    testing::Values(PostCase{"NullMessage", Posted::Null, E_FAIL, false},
                    PostCase{"NoCallbackForTheType", Posted::OtherType, E_FAIL, false},
                    PostCase{"NullTypeName", Posted::NullTypeName, E_FAIL, false},
                    PostCase{"CallbackForTheType", Posted::RegisteredType, S_OK, true},
                    PostCase{"RecordAllocationFails", Posted::RegisteredType, E_FAIL, false, true}),
    [](const testing::TestParamInfo<PostCase>& tpi) { return tpi.param.name; });

// ---------------------------------------------------------------------------
// Each operation that takes a shared pointer by value drops the reference
// it carried before it returns, on every path. The caller's temporary would
// live to the end of the caller's full expression, so each case reads the
// count in the same expression as the call.

struct Held {
  Queue* queue;
  CallbackPtr cb;           // registered under "Argument.Registered"
  MessagePtr registered;    // of that type
  MessagePtr unregistered;  // of a type without callbacks
  MessagePtr untyped;       // without a type name
};

struct ArgumentCase {
  const char* name;
  // Calls with a copy of one of the held pointers and gives that object's
  // count, read before the full expression ends.
  int (*callAndCount)(const Held&);
  int expected;  // the held reference and those that the queue keeps
};

void PrintTo(const ArgumentCase& c, std::ostream* os) {
  *os << c.name;
}

class ArgumentReleasedLate : public TypedQueueTest,
                             public testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentReleasedLate, ItsReferenceIsGoneWhenTheCallReturns) {
  const Held held{_queue, MakeProbe(), NewMessage("Argument.Registered"),
                  NewMessage("Argument.Unregistered"), NewMessage(nullptr)};
  ASSERT_EQ(_queue->RegisterCB(held.cb, "Argument.Registered"), S_OK);
  EXPECT_EQ(GetParam().callAndCount(held), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentReleasedLate,
    testing::Values(
        ArgumentCase{"PostQueued",
                     [](const Held& h) {
                       return (h.queue->Post(MessagePtr(h.registered)), h.registered->RefCount());
                     },
                     2},
        ArgumentCase{"PostWithoutCallbacks",
                     [](const Held& h) {
                       return (h.queue->Post(MessagePtr(h.unregistered)),
                               h.unregistered->RefCount());
                     },
                     1},
        ArgumentCase{"PostWithoutTypeName",
                     [](const Held& h) {
                       return (h.queue->Post(MessagePtr(h.untyped)), h.untyped->RefCount());
                     },
                     1},
        ArgumentCase{"RegisterNew",
                     [](const Held& h) {
                       return (h.queue->RegisterCB(CallbackPtr(h.cb), "Argument.New"),
                               h.cb->RefCount());
                     },
                     3},
        ArgumentCase{"RegisterAgain",
                     [](const Held& h) {
                       return (h.queue->RegisterCB(CallbackPtr(h.cb), "Argument.Registered"),
                               h.cb->RefCount());
                     },
                     2},
        ArgumentCase{"RegisterWithoutName",
                     [](const Held& h) {
                       return (h.queue->RegisterCB(CallbackPtr(h.cb), nullptr), h.cb->RefCount());
                     },
                     2},
        ArgumentCase{"UnregisterFound",
                     [](const Held& h) {
                       return (h.queue->UnregisterCB(CallbackPtr(h.cb), "Argument.Registered"),
                               h.cb->RefCount());
                     },
                     1},
        ArgumentCase{"UnregisterNotFound",
                     [](const Held& h) {
                       return (h.queue->UnregisterCB(CallbackPtr(h.cb), "Argument.New"),
                               h.cb->RefCount());
                     },
                     2},
        ArgumentCase{"UnregisterWithoutName",
                     [](const Held& h) {
                       return (h.queue->UnregisterCB(CallbackPtr(h.cb), nullptr), h.cb->RefCount());
                     },
                     2}),
    [](const testing::TestParamInfo<ArgumentCase>& tpi) { return tpi.param.name; });

using ArgumentReleasedLateTest = TypedQueueTest;

// A refused message whose only reference was the argument dies inside Post.
TEST_F(ArgumentReleasedLateTest, ARefusedSoleMessageDiesInsidePost) {
  EXPECT_EQ((_queue->Post(NewMessage("Argument.Unregistered")), _destroyed.load()), 1);
}

// ---------------------------------------------------------------------------
// The delivery rule, as scripts: registrations, posts and removals on the
// main thread, runs of the loop, and what callbacks do while they are
// called. Callbacks registered under one name in turn X, Y are called in
// that order (the table keeps the entries of a key in insertion order).

enum class Do { Register, Unregister, Post, PostRefused, Run };

struct Step {
  Do what;
  char cb;           // Register, Unregister
  const char* name;  // type name
  int msg;           // Post, PostRefused
};

Step Reg(char cb, const char* name = "T") {
  return {Do::Register, cb, name, 0};
}
Step Unreg(char cb, const char* name = "T") {
  return {Do::Unregister, cb, name, 0};
}
Step Post(int msg, const char* type = "T") {
  return {Do::Post, 0, type, msg};
}
Step PostRefused(int msg, const char* type = "T") {
  return {Do::PostRefused, 0, type, msg};
}
Step Run() {
  return {Do::Run, 0, nullptr, 0};
}

// When `cb` receives message `msg`, it does `step` before it returns.
struct Reaction {
  char cb;
  int msg;
  Step step;
};

struct DeliveryCase {
  const char* name;
  std::vector<Step> steps;  // the loop runs once more after the last
  std::vector<Reaction> reactions;
  const char* log;  // callback and message id of each call, in order
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << c.name;
}

// "T" at another address than the literal.
char gTCopy[] = "T";

class DeliveryRule : public TypedQueueTest, public testing::WithParamInterface<DeliveryCase> {
 protected:
  void SetUp() override {
    TypedQueueTest::SetUp();
    for (char name : {'X', 'Y'}) {
      auto cb = MakeProbe();
      cb->SetFunction([this, name](const MessagePtr& m) { OnCall(name, m); });
      _callbacks.emplace(name, cb);
    }
  }

  void OnCall(char name, const MessagePtr& m) {
    const int id = IdOf(m);
    _log += (_log.empty() ? "" : " ") + std::string(1, name) + std::to_string(id);
    for (const Reaction& r : GetParam().reactions)
      if (r.cb == name && r.msg == id) Apply(r.step);
  }

  void Apply(const Step& s) {
    switch (s.what) {
      case Do::Register:
        EXPECT_EQ(_queue->RegisterCB(_callbacks.at(s.cb), s.name), S_OK)
            << s.cb << " under " << s.name;
        break;
      case Do::Unregister:
        EXPECT_EQ(_queue->UnregisterCB(_callbacks.at(s.cb), s.name), S_OK)
            << s.cb << " under " << s.name;
        break;
      case Do::Post:
      case Do::PostRefused:
        ++_posted;
        EXPECT_EQ(_queue->Post(NewMessage(s.name, s.msg)), s.what == Do::Post ? S_OK : E_FAIL)
            << "message " << s.msg;
        break;
      case Do::Run:
        Drain();
        break;
    }
  }

  std::map<char, ZYNSysSharedPtr<ProbeCallback>> _callbacks;
  std::string _log;
  int _posted = 0;
};

TEST_P(DeliveryRule, DeliversExactlyToTheCallbacksItShould) {
  const DeliveryCase& c = GetParam();
  for (const Step& s : c.steps) Apply(s);
  Drain();
  EXPECT_EQ(_log, c.log);

  EXPECT_EQ(Access::FifoCount(_queue), 0);
  EXPECT_EQ(_destroyed, _posted);  // every message once, none kept
  ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
  for (auto& [name, cb] : _callbacks) EXPECT_EQ(cb->RefCount(), 1) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryRule,
    testing::Values(
        DeliveryCase{"RegisteredBeforePost", {Reg('X'), Post(1)}, {}, "X1"},
        DeliveryCase{
            "RegisteredAfterPost", {Reg('X'), Post(1), Reg('Y'), Run(), Post(2)}, {}, "X1 X2 Y2"},
        DeliveryCase{"NoneRegisteredAtPost", {PostRefused(1), Reg('X')}, {}, ""},
        DeliveryCase{"TwoRegistered", {Reg('X'), Reg('Y'), Post(1)}, {}, "X1 Y1"},
        DeliveryCase{"RegisteredUnderAnotherType", {Reg('X', "U"), Reg('Y'), Post(1)}, {}, "Y1"},
        DeliveryCase{"RegisteredUnderAnEqualNameElsewhere", {Reg('X', gTCopy), Post(1)}, {}, "X1"},
        DeliveryCase{"UnregisteredBetweenPostAndDelivery",
                     {Reg('X'), Reg('Y'), Post(1), Unreg('X')},
                     {},
                     "Y1"},
        DeliveryCase{"AllUnregisteredBetweenPostAndDelivery",
                     {Reg('X'), Reg('Y'), Post(1), Unreg('X'), Unreg('Y')},
                     {},
                     ""},
        // Withdrawn from the waiting records of both names; later posts of
        // the name it keeps reach it again.
        DeliveryCase{"UnregisteredUnderAnotherNameBetweenPostAndDelivery",
                     {Reg('X'), Reg('X', "U"), Post(1), Post(2, "U"), Unreg('X', "U"), Post(3),
                      PostRefused(4, "U")},
                     {},
                     "X3"},
        DeliveryCase{"UnregisteredAndRegisteredAgainBetweenPostAndDelivery",
                     {Reg('X'), Post(1), Unreg('X'), Reg('X'), Post(2)},
                     {},
                     "X2"},
        DeliveryCase{"UnregistersItselfWhileCalled",
                     {Reg('X'), Reg('Y'), Post(1), Post(2)},
                     {{'X', 1, Unreg('X')}},
                     "X1 Y1 Y2"},
        DeliveryCase{"UnregisteredByAnEarlierCallback",
                     {Reg('X'), Reg('Y'), Post(1), Post(2)},
                     {{'X', 1, Unreg('Y')}},
                     "X1 X2"},
        DeliveryCase{"UnregisteredByALaterCallback",
                     {Reg('X'), Reg('Y'), Post(1), Post(2)},
                     {{'Y', 1, Unreg('X')}},
                     "X1 Y1 Y2"},
        // The record being delivered has left the FIFO: the purge spares it,
        // and the callback is still registered under its type.
        DeliveryCase{"UnregisteredUnderAnotherNameByAnEarlierCallback",
                     {Reg('X'), Reg('Y'), Reg('Y', "U"), Post(1), Post(2)},
                     {{'X', 1, Unreg('Y', "U")}},
                     "X1 Y1 X2"},
        // Registered again before its turn: the registration is found again.
        DeliveryCase{"UnregisteredAndRegisteredAgainByAnEarlierCallback",
                     {Reg('X'), Reg('Y'), Post(1), Post(2)},
                     {{'X', 1, Unreg('Y')}, {'X', 1, Reg('Y')}},
                     "X1 Y1 X2"},
        DeliveryCase{"RegisteredByACallback",
                     {Reg('X'), Post(1), Run(), Post(2)},
                     {{'X', 1, Reg('Y')}},
                     "X1 X2 Y2"},
        // Delivered by a later wake-up, after every call of the current one.
        DeliveryCase{"PostedByACallback",
                     {Reg('X'), Reg('Y'), Post(1)},
                     {{'X', 1, Post(2)}},
                     "X1 Y1 X2 Y2"}),
    [](const testing::TestParamInfo<DeliveryCase>& tpi) { return tpi.param.name; });

// ---------------------------------------------------------------------------

class DispatchTest : public TypedQueueTest {};

// Each callback gets its own reference to the one message; the record's
// reference lives through the whole delivery.
TEST_F(DispatchTest, CallbacksRunInKeyOrderEachWithItsOwnReference) {
  std::vector<Queue::Callback*> called;
  std::vector<const Queue::Message*> seen;
  std::vector<int> counts;
  std::vector<ZYNSysSharedPtr<ProbeCallback>> cbs;
  for (int i = 0; i < 3; ++i) {
    auto cb = MakeProbe();
    cb->SetFunction([&, self = cb.Get()](const MessagePtr& m) {
      called.push_back(self);
      seen.push_back(m.Get());
      counts.push_back(m->RefCount());
    });
    ASSERT_EQ(_queue->RegisterCB(cb, "Order"), S_OK);
    cbs.push_back(cb);
  }
  auto other = MakeProbe();
  ASSERT_EQ(_queue->RegisterCB(other, "Order.Other"), S_OK);

  MessagePtr m = NewMessage("Order");
  const Queue::Message* raw = m.Get();
  ASSERT_EQ(_queue->Post(std::move(m)), S_OK);
  const std::vector<Queue::Callback*> expected = Access::CallbacksInKeyOrder(_queue, "Order");
  ASSERT_EQ(expected.size(), 3u);
  Drain();

  EXPECT_EQ(called, expected);
  EXPECT_EQ(seen, std::vector<const Queue::Message*>(3, raw));
  for (int count : counts) EXPECT_GE(count, 2);
  EXPECT_EQ(other->Calls(), 0);
  EXPECT_EQ(_destroyed, 1);
}

// The counters after a script of posts, a withdrawal and deliveries, and
// after a teardown.
TEST_F(DispatchTest, CountersFollowPostsDeliveriesAndCalls) {
  EXPECT_EQ(ZYNSysMainThreadMsgQGetCounters(nullptr), -1);
  auto first = MakeProbe();
  auto second = MakeProbe();
  ASSERT_EQ(_queue->RegisterCB(first, "Counted"), S_OK);
  ASSERT_EQ(_queue->RegisterCB(second, "Counted"), S_OK);
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(_queue->Post(NewMessage("Counted", id)), S_OK);
  EXPECT_EQ(_queue->Post(NewMessage("Counted.Nobody")), E_FAIL);
  EXPECT_EQ(_queue->Post(MessagePtr()), E_FAIL);
  Drain();
  ASSERT_EQ(_queue->Post(NewMessage("Counted", 4)), S_OK);
  ASSERT_EQ(_queue->UnregisterCB(second, "Counted"), S_OK);  // while the fourth waits
  Drain();

  ZYNSysMainThreadMsgQCounters c{};
  ASSERT_EQ(ZYNSysMainThreadMsgQGetCounters(&c), 0);
  EXPECT_EQ(c.postsAccepted, 4u);
  EXPECT_EQ(c.postsRefused, 2u);
  EXPECT_EQ(c.recordsDelivered, 4u);
  EXPECT_EQ(c.callbacksCalled, 7u);
  EXPECT_EQ(first->Calls() + second->Calls(), 7);

  Access::DeInitMainThreadMsgQ();
  ASSERT_EQ(ZYNSysMainThreadMsgQGetCounters(&c), 0);
  EXPECT_EQ(c.postsAccepted + c.postsRefused + c.recordsDelivered + c.callbacksCalled, 0u);
  _queue = Queue::Instance();
  ASSERT_NE(_queue, nullptr);
}

// The slow-callback warning names the typed message's type.
struct SlowTypedCase {
  const char* name;
  const char* thresholdMs;
  int sleepMs;
  int lines;
};

class SlowTypedCallbackTest : public TypedQueueTest,
                              public testing::WithParamInterface<SlowTypedCase> {
 protected:
  // The threshold is read when the main application is made.
  void SetUp() override {
    ::setenv("QEL_WARN_SLOW_MS", GetParam().thresholdMs, 1);
    TypedQueueTest::SetUp();
    ::unsetenv("QEL_WARN_SLOW_MS");
  }
};

INSTANTIATE_TEST_SUITE_P(Slow, SlowTypedCallbackTest,
                         testing::Values(SlowTypedCase{"Past", "5", 20, 1},
                                         SlowTypedCase{"Below", "60000", 1, 0}),
                         [](const testing::TestParamInfo<SlowTypedCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_P(SlowTypedCallbackTest, OneLineForACallbackPastTheThresholdNoneBelow) {
  const int sleepMs = GetParam().sleepMs;
  auto cb = MakeProbe([sleepMs](const MessagePtr&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
  });
  ASSERT_EQ(_queue->RegisterCB(cb, "Slow.Typed"), S_OK);
  ASSERT_EQ(_queue->Post(NewMessage("Slow.Typed")), S_OK);
  testing::internal::CaptureStderr();
  Drain();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(err, "slow main-thread callback: typed callback \"Slow.Typed\" ran "),
            GetParam().lines)
      << err;
  // The messenger job that delivered it ran as long: it says nothing more.
  EXPECT_EQ(CountOf(err, "slow main-thread callback: "), GetParam().lines) << err;
  EXPECT_EQ(cb->Calls(), 1);
}

#ifndef QEL_NO_TRACE_POINTS

// Each traced post is a flow from its thread that ends once: at its
// delivery, or at a teardown that drops it undelivered.
struct TracedPostCase {
  const char* name;
  bool tornDownFirst;
  const char* endedAt;
};

class TracedPostTest : public TypedQueueTest, public testing::WithParamInterface<TracedPostCase> {};

INSTANTIATE_TEST_SUITE_P(Flows, TracedPostTest,
                         testing::Values(TracedPostCase{"Delivered", false, "Traced.Post"},
                                         TracedPostCase{"TornDown", true, "dropped at teardown"}),
                         [](const testing::TestParamInfo<TracedPostCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_P(TracedPostTest, EachFlowEndsOnce) {
  constexpr int kPosts = 4;
  const std::string path =
      testing::TempDir() + "typed-trace-" + std::to_string(::getpid()) + ".json";
  auto cb = MakeProbe();
  ASSERT_EQ(_queue->RegisterCB(cb, "Traced.Post"), S_OK);
  ASSERT_EQ(QELTraceStart(path.c_str()), 0);
  std::thread([this] {
    for (int i = 0; i < kPosts; ++i) EXPECT_EQ(_queue->Post(NewMessage("Traced.Post", i)), S_OK);
  }).join();
  if (GetParam().tornDownFirst) {
    ASSERT_EQ(Access::DeInitMainThreadMsgQ(), 0);
    _queue = Queue::Instance();
  }
  Drain();
  ASSERT_EQ(QELTraceStop(), 0);
  EXPECT_EQ(cb->Calls(), GetParam().tornDownFirst ? 0 : kPosts);

  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  const nlohmann::json root = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(root.is_discarded()) << "the trace is not JSON";
  std::map<std::uint64_t, int> starts, ends;
  int endedThere = 0;
  ASSERT_TRUE(root.contains("traceEvents"));
  for (const nlohmann::json& e : root["traceEvents"]) {
    const std::uint64_t id = e.value("id", std::uint64_t{0});
    if (e.value("ph", "") == "s") ++starts[id];
    if (e.value("ph", "") != "f") continue;
    ++ends[id];
    if (e.contains("args") && e["args"].value("at", "") == GetParam().endedAt) ++endedThere;
  }
  EXPECT_EQ(starts.size(), static_cast<std::size_t>(kPosts));
  for (const auto& [id, n] : starts) {
    EXPECT_EQ(n, 1) << "flow " << id;
    EXPECT_EQ(ends[id], 1) << "flow " << id;
  }
  EXPECT_EQ(endedThere, kPosts);
}

#endif  // QEL_NO_TRACE_POINTS

TEST_F(DispatchTest, AMessageKeptByACallbackOutlivesItsDelivery) {
  MessagePtr kept;
  auto cb = MakeProbe([&kept](const MessagePtr& m) { kept = m; });
  ASSERT_EQ(_queue->RegisterCB(cb, "Kept"), S_OK);
  ASSERT_EQ(_queue->Post(NewMessage("Kept")), S_OK);
  Drain();
  ASSERT_TRUE(kept);
  EXPECT_EQ(_destroyed, 0);
  EXPECT_EQ(kept->RefCount(), 1);
  kept.Reset();
  EXPECT_EQ(_destroyed, 1);
}

// Each wake-up takes one record, the oldest: a wake-up run by hand takes
// the first, the messenger's three take the other two, and the last finds
// the FIFO empty.
TEST_F(DispatchTest, EachWakeUpDeliversTheOldestRecord) {
  std::vector<int> ids;
  auto cb = MakeProbe([&ids](const MessagePtr& m) { ids.push_back(IdOf(m)); });
  ASSERT_EQ(_queue->RegisterCB(cb, "Fifo"), S_OK);
  for (int id = 1; id <= 3; ++id) ASSERT_EQ(_queue->Post(NewMessage("Fifo", id)), S_OK);

  Access::OnMessageReceived(_queue);
  EXPECT_EQ(ids, std::vector<int>({1}));
  EXPECT_EQ(Access::FifoCount(_queue), 2);

  testing::internal::CaptureStderr();
  Drain();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(CountOf(err, kPopFailure), 1) << err;
}

TEST_F(DispatchTest, AWakeUpWithAnEmptyFifoReportsThePopFailure) {
  auto cb = MakeProbe();
  ASSERT_EQ(_queue->RegisterCB(cb, "Empty"), S_OK);
  testing::internal::CaptureStderr();
  Access::OnMessageReceived(_queue);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kPopFailure);
  EXPECT_EQ(cb->Calls(), 0);

  testing::internal::CaptureStderr();
  Access::OnMessageReceived(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A wake-up that cannot be sent leaves its record waiting; the next
// wake-up takes that older record, so deliveries run one behind.
TEST_F(DispatchTest, ARefusedWakeUpLeavesDeliveriesOneBehind) {
  std::vector<int> ids;
  auto cb = MakeProbe([&ids](const MessagePtr& m) { ids.push_back(IdOf(m)); });
  ASSERT_EQ(_queue->RegisterCB(cb, "Behind"), S_OK);

  _app.reset();  // no messenger to send the wake-up to
  EXPECT_EQ(_queue->Post(NewMessage("Behind", 1)), S_OK);
  EXPECT_EQ(Access::FifoCount(_queue), 1);

  _app = std::make_unique<QELApplication>("typed-queue-test");
  EXPECT_EQ(_queue->Post(NewMessage("Behind", 2)), S_OK);
  Drain();
  EXPECT_EQ(ids, std::vector<int>({1}));
  EXPECT_EQ(_queue->Post(NewMessage("Behind", 3)), S_OK);
  Drain();
  EXPECT_EQ(ids, std::vector<int>({1, 2}));
  EXPECT_EQ(Access::FifoCount(_queue), 1);
  EXPECT_EQ(_destroyed, 2);
}

// ---------------------------------------------------------------------------
// Names that share a bucket, or even the whole key, stay apart.

struct CollisionCase {
  const char* name;
  std::pair<std::string, std::string> (*names)();
  bool sameKey;
};

void PrintTo(const CollisionCase& c, std::ostream* os) {
  *os << c.name;
}

std::uint32_t KeyOf(const std::string& name) {
  int length = static_cast<int>(name.size());
  return ComputeStringKey(name.c_str(), length);
}

// Two names that fall into one bucket of the 11 that a new table has.
std::pair<std::string, std::string> SameBucket() {
  std::map<std::uint32_t, std::string> byBucket;
  for (int i = 0;; ++i) {
    std::string name = "Typed.Bucket." + std::to_string(i);
    auto [at, added] = byBucket.emplace(KeyOf(name) % 11, name);
    if (!added && KeyOf(at->second) != KeyOf(name)) return {at->second, name};
  }
}

// Two names with one 32-bit key, found once by a search over such names.
std::pair<std::string, std::string> SameKey() {
  return {"Typed.Collision.310255", "Typed.Collision.313247"};
}

class CollidingNames : public TypedQueueTest, public testing::WithParamInterface<CollisionCase> {};

TEST_P(CollidingNames, NeverSeeEachOthersCallbacks) {
  const auto [first, second] = GetParam().names();
  ASSERT_NE(first, second);
  ASSERT_EQ(KeyOf(first) % 11, KeyOf(second) % 11);
  if (GetParam().sameKey) {
    ASSERT_EQ(KeyOf(first), KeyOf(second));
  }
  const char* a = AddStringInDico(first.c_str());
  const char* b = AddStringInDico(second.c_str());

  std::string log;
  auto probe = [&log](const char* tag) {
    return MakeProbe(
        [&log, tag](const MessagePtr& m) { log += std::string(tag) + ":" + m->_typeName + " "; });
  };
  auto onA = probe("onA");
  auto onB = probe("onB");
  auto onBoth = probe("onBoth");
  ASSERT_EQ(_queue->RegisterCB(onA, a), S_OK);
  ASSERT_EQ(_queue->RegisterCB(onB, b), S_OK);
  ASSERT_EQ(_queue->RegisterCB(onBoth, a), S_OK);
  ASSERT_EQ(_queue->RegisterCB(onBoth, b), S_OK);  // a second entry, not a duplicate
  EXPECT_EQ(Access::RegistrySize(_queue), 4);

  ASSERT_EQ(_queue->Post(NewMessage(a)), S_OK);
  ASSERT_EQ(_queue->Post(NewMessage(b)), S_OK);
  Drain();
  EXPECT_EQ(log,
            "onA:" + first + " onBoth:" + first + " onB:" + second + " onBoth:" + second + " ");

  // Removals under one name leave the other alone.
  EXPECT_EQ(_queue->UnregisterCB(onA, b), E_FAIL);
  EXPECT_EQ(_queue->UnregisterCB(onBoth, a), S_OK);
  log.clear();
  ASSERT_EQ(_queue->Post(NewMessage(a)), S_OK);
  ASSERT_EQ(_queue->Post(NewMessage(b)), S_OK);
  Drain();
  EXPECT_EQ(log, "onA:" + first + " onB:" + second + " onBoth:" + second + " ");
}

INSTANTIATE_TEST_SUITE_P(Cases, CollidingNames,
                         testing::Values(CollisionCase{"SameBucket", SameBucket, false},
                                         CollisionCase{"SameKey", SameKey, true}),
                         [](const testing::TestParamInfo<CollisionCase>& tpi) {
                           return tpi.param.name;
                         });

// ---------------------------------------------------------------------------

using TypedQueueDeathTest = TypedQueueTest;

// Post never queues such a record; one put there all the same is fatal.
TEST_F(TypedQueueDeathTest, ARecordWithoutAMessageIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Access::PushRecord(_queue, new ZYNSysDispatchRecord);
        Access::OnMessageReceived(_queue);
      },
      "QELFatalError: AssertionFailed:_obj\n"
      "  at system\\\\protectedinterfaces\\\\ZYNSysSharedPtr, line 417\n");
}

}  // namespace
