#include "QELTrace.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
  EXPECT_EQ(QELTraceStart("/nonexistent-directory/trace.json"), -1);
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  EXPECT_TRUE(QELTraceActive());
  EXPECT_EQ(QELTraceStart(_path.c_str()), -1) << "one trace at a time";
  EXPECT_EQ(QELTraceStop(), 0);
  EXPECT_FALSE(QELTraceActive());
  EXPECT_EQ(QELTraceStop(), -1);
}

// Producers put while a trace runs; the consumer drains on this thread. The
// file is valid once stopped, each put's flow starts on its producer's
// track and ends on this one, and what is put after the stop records
// nothing.
TEST_F(TraceTest, PutsAreFlowsFromTheirProducersToTheConsumer) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 200;
  QELThrMessageQueue queue("traced-queue");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&queue] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto* ping = new Ping;
        EXPECT_EQ(queue.PutMsg(ping), 0);
        ping->Release();
      }
    });
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), kProducers * kPerProducer);
  ASSERT_EQ(QELTraceStop(), 0);
  auto* late = new Ping;
  EXPECT_EQ(queue.PutMsg(late), 0);
  late->Release();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 1);

  JsonValue root;
  std::string error;
  ASSERT_TRUE(JsonReader(Slurp(_path)).Parse(&root, &error)) << error;
  const JsonValue* events = root.Get("traceEvents");
  ASSERT_NE(events, nullptr);
  const long consumer = static_cast<long>(::gettid());
  std::map<std::uint64_t, long> startedOn, endedOn;
  for (const JsonValue& e : events->items) {
    const long tid = static_cast<long>(e.Integer("tid"));
    if (e.String("ph") == "s") startedOn[e.Integer("id")] = tid;
    if (e.String("ph") == "f") endedOn[e.Integer("id")] = tid;
  }
  ASSERT_EQ(startedOn.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  ASSERT_EQ(endedOn.size(), startedOn.size());
  for (const auto& [id, tid] : startedOn) {
    EXPECT_NE(tid, consumer) << "flow " << id;
    EXPECT_EQ(endedOn[id], consumer) << "flow " << id;
  }
  const JsonValue* other = root.Get("otherData");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Integer("dropped_events"), 0u);
}

#endif  // QEL_NO_TRACE_POINTS

}  // namespace
