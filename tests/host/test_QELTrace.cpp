/*
 * Runs traces into a temporary file, then parses the JSON to check that queued messages appear as
 * flows with a start and an end. The tests put messages while a trace is active, remove them by
 * waiting or by another route, stop the trace and only then read the file. Flow ids join the two
 * ends, and thread ids show where each happened. When QEL_NO_TRACE_POINTS is defined, a single
 * test remains, which expects starting a trace to fail.
 */
#include "QELTrace.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELApplication.h"
#include "QELThrMessageQueue.h"
#include "trace_json.h"

namespace {

class TraceTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time from writing to one
    // another's file.
    _path = (std::filesystem::temp_directory_path() /
             ("qel-trace-test-" + std::to_string(::getpid()) + ".json"))
                .string();
  }
  void TearDown() override { std::remove(_path.c_str()); }

  std::string _path;
};

#ifdef QEL_NO_TRACE_POINTS

TEST_F(TraceTest, ABuildWithoutTracePointsStartsNoTrace) {
  EXPECT_EQ(QELTraceStart(_path.c_str()), -1);
  EXPECT_FALSE(QELTraceActive());
  EXPECT_EQ(QELTraceStop(), -1);
}

#else

class Ping : public QELThrMessage {
 public:
  const char* GetClassName() const override { return "TracePing"; }
};

// Returns the whole file as text; a file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(TraceTest, StartAndStopRefuseWhatTheyCannotDo) {
  EXPECT_EQ(QELTraceStop(), -1) << "no trace runs";
  EXPECT_EQ(QELTraceStart(nullptr), -1);
  EXPECT_EQ(QELTraceStart(""), -1);
  // The parent directory does not exist, so the output file cannot be created and the start has to
  // report that.
  EXPECT_EQ(QELTraceStart("/nonexistent-directory/trace.json"), -1);
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  EXPECT_TRUE(QELTraceActive());
  // The refused second start must leave the running trace alone: the stop after it still returns
  // 0.
  EXPECT_EQ(QELTraceStart(_path.c_str()), -1) << "one trace at a time";
  EXPECT_EQ(QELTraceStop(), 0);
  EXPECT_FALSE(QELTraceActive());
  EXPECT_EQ(QELTraceStop(), -1);
}

struct Flows {
  std::map<std::uint64_t, long> startedOn, endedOn;  // by flow id: the thread
  std::map<std::uint64_t, int> ends;                 // by flow id
  std::map<std::string, int> endsAt;                 // by what ended them
  std::uint64_t dropped = 0;
};

// The ASSERT macros here return from this helper only, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to keep from going on with half-filled maps.
void ReadFlows(const std::string& path, Flows* out) {
  JsonValue root;
  std::string error;
  ASSERT_TRUE(JsonReader(Slurp(path)).Parse(&root, &error)) << error;
  const JsonValue* events = root.Get("traceEvents");
  ASSERT_NE(events, nullptr);
  for (const JsonValue& e : events->items) {
    const long tid = static_cast<long>(e.Integer("tid"));
    // In the trace event format, phase "s" starts a flow and "f" finishes it, and the shared id
    // pairs them.
    if (e.String("ph") == "s") out->startedOn[e.Integer("id")] = tid;
    if (e.String("ph") == "f") {
      out->endedOn[e.Integer("id")] = tid;
      // Counted separately because endedOn keeps just the last thread for an id, which would hide
      // a flow that ended twice.
      ++out->ends[e.Integer("id")];
      const JsonValue* args = e.Get("args");
      if (args) ++out->endsAt[args->String("at")];
    }
  }
  const JsonValue* other = root.Get("otherData");
  ASSERT_NE(other, nullptr);
  out->dropped = other->Integer("dropped_events");
}

class TracedProducersTest : public TraceTest, public testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Producers, TracedProducersTest, testing::Values(3, 24),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::to_string(param.param);
                         });

// Producers put while a trace runs; the consumer drains on this thread. The
// file is valid once stopped, each put's flow starts on its producer's
// track and ends on this one, and what is put after the stop records
// nothing. More threads than the first share of the bound keep their
// events too.
TEST_P(TracedProducersTest, PutsAreFlowsFromTheirProducersToTheConsumer) {
  const int producerCount = GetParam();
  constexpr int kPerProducer = 200;
  QELThrMessageQueue queue("traced-queue");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < producerCount; ++p)
    producers.emplace_back([&queue] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto* ping = new Ping;
        EXPECT_EQ(queue.PutMsg(ping), 0);
        // Gives up the reference held since new. The message is still drained later, so the queue
        // has to keep it alive by itself.
        ping->Release();
      }
    });
  // Joining first means every message is queued before the drain starts. Otherwise
  // QELMsgQStopWhenEmpty could end the wait on a queue that was empty only for a moment. With 3
  // producers the drain must return 3 * 200 = 600, with 24 it must return 4800.
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), producerCount * kPerProducer);
  ASSERT_EQ(QELTraceStop(), 0);
  // Put and drained before the file is read, so if this message reached the file, the number of
  // flows would exceed producerCount * kPerProducer.
  auto* late = new Ping;
  EXPECT_EQ(queue.PutMsg(late), 0);
  late->Release();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 1);

  Flows flows;
  ASSERT_NO_FATAL_FAILURE(ReadFlows(_path, &flows));
  const long consumer = static_cast<long>(::gettid());
  ASSERT_EQ(flows.startedOn.size(), static_cast<std::size_t>(producerCount * kPerProducer));
  ASSERT_EQ(flows.endedOn.size(), flows.startedOn.size());
  for (const auto& [id, tid] : flows.startedOn) {
    EXPECT_NE(tid, consumer) << "flow " << id;
    // A flow without an end gets 0 from operator[], which differs from the consumer's id, so a
    // missing end fails here too.
    EXPECT_EQ(flows.endedOn[id], consumer) << "flow " << id;
    EXPECT_EQ(flows.ends[id], 1) << "flow " << id;
  }
  EXPECT_EQ(flows.dropped, 0u);
}

// Messages that are taken out rather than delivered, or never taken, end
// their flows where they go, once each.
struct TakenOutCase {
  const char* name;
  // Takes the pointer by reference so that a case can destroy the queue and clear the caller's
  // pointer.
  std::function<void(QELThrMessageQueue*&)> takeOut;
  const char* at;
};

const TakenOutCase kTakenOutCases[] = {
    {"GetFirstMessage",
     [](QELThrMessageQueue*& q) {
       while (q->GetFirstMessage()) {
       }
     },
     "taken by GetFirstMessage"},
    {"GetLastMessage",
     [](QELThrMessageQueue*& q) {
       while (q->GetLastMessage()) {
       }
     },
     "taken by GetLastMessage"},
    {"GetMessages",
     [](QELThrMessageQueue*& q) {
       int count = 0;
       QELThrMessage** messages = q->GetMessages(&count);
       // The caller owns what GetMessages hands over: one reference for each message, and the
       // array itself, which is released with std::free.
       for (int i = 0; i < count; ++i) messages[i]->Release();
       std::free(messages);
     },
     "taken by GetMessages"},
    {"Destroyed",
     [](QELThrMessageQueue*& q) {
       delete q;
       // The test deletes the queue again at its end; null makes that second delete do nothing.
       q = nullptr;
     },
     "dropped with its queue"},
};

class TakenOutTest : public TraceTest, public testing::WithParamInterface<TakenOutCase> {};

INSTANTIATE_TEST_SUITE_P(Flows, TakenOutTest, testing::ValuesIn(kTakenOutCases),
                         [](const testing::TestParamInfo<TakenOutCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_P(TakenOutTest, AMessageTakenOutEndsItsFlowOnce) {
  constexpr int kMessages = 5;
  auto* queue = new QELThrMessageQueue("taken-out");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  for (int i = 0; i < kMessages; ++i) {
    auto* ping = new Ping;
    EXPECT_EQ(queue->PutMsg(ping), 0);
    ping->Release();
  }
  // Runs before the trace stops, because the flow ends are recorded while messages leave the
  // queue, or while it is destroyed.
  GetParam().takeOut(queue);
  ASSERT_EQ(QELTraceStop(), 0);
  delete queue;

  Flows flows;
  ASSERT_NO_FATAL_FAILURE(ReadFlows(_path, &flows));
  EXPECT_EQ(flows.startedOn.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, tid] : flows.startedOn) EXPECT_EQ(flows.ends[id], 1) << "flow " << id;
  // All five ends must carry the label of the route under test, so an end recorded under another
  // label lowers this count.
  EXPECT_EQ(flows.endsAt[GetParam().at], kMessages);
}

#endif  // QEL_NO_TRACE_POINTS

}  // namespace
