// The trace under many threads: its memory stays within the bound for the
// whole trace, the next trace makes nothing for the threads that ended,
// and traces start and stop while threads record.
#include "QELTrace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELThrMessageQueue.h"
#include "QELTraceTestSupport.h"

namespace {

#ifndef QEL_NO_TRACE_POINTS

using tracetest::Flows;
using tracetest::Ping;
using tracetest::ReadFlows;
using tracetest::ScopedTraceBound;
using tracetest::TraceTest;

// Threads that each put one message and end, a few at a time, far more of
// them than the bound holds: the trace holds no more than its bound
// throughout, drops the oldest events and says so, and keeps whole flows.
// Once it stops, only the live thread keeps a buffer, and a new trace
// starts within the bound.
TEST_F(TraceTest, ShortLivedThreadsKeepTheTraceWithinItsBound) {
  constexpr int kWaves = 500;
  constexpr int kPerWave = 8;
  const ScopedTraceBound bound("1");
  QELThrMessageQueue queue("short-lived-producers");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  std::size_t mostHeld = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kPerWave; ++p)
      producers.emplace_back([&queue] {
        auto* ping = new Ping;
        EXPECT_EQ(queue.PutMsg(ping), 0);
        ping->Release();
      });
    for (std::thread& producer : producers) producer.join();
    const QELTraceUsage usage = QELTraceGetUsage();
    ASSERT_EQ(usage.boundBytes, std::size_t{1} << 20);
    ASSERT_LE(usage.heldBytes, usage.boundBytes) << "after wave " << wave;
    mostHeld = std::max(mostHeld, usage.heldBytes);
  }
  EXPECT_GT(mostHeld, QELTraceGetUsage().boundBytes / 2) << "the bound was not reached";
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), kWaves * kPerWave);
  ASSERT_EQ(QELTraceStop(), 0);
  EXPECT_LE(QELTraceGetUsage().threads, 1u) << "buffers of ended threads remain";

  Flows flows;
  ASSERT_NO_FATAL_FAILURE(ReadFlows(_path, &flows));
  EXPECT_GT(flows.dropped, 0u);
  EXPECT_FALSE(flows.startedOn.empty());
  EXPECT_EQ(flows.endedOn.size(), flows.startedOn.size());
  for (const auto& [id, ends] : flows.ends) EXPECT_EQ(ends, 1) << "flow " << id;

  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  const QELTraceUsage again = QELTraceGetUsage();
  EXPECT_LE(again.threads, 1u);
  EXPECT_LE(again.heldBytes, again.boundBytes);
  ASSERT_EQ(QELTraceStop(), 0);
}

// Traces start and stop while threads record, take chunks and end: each
// file is whole, holds no more than the bound, and every thread that
// recorded in it says what it dropped.
TEST_F(TraceTest, StartsAndStopsWhileThreadsRecordAndEnd) {
  constexpr int kTraces = 20;
  constexpr int kRecorders = 4;
  const ScopedTraceBound bound("1");
  std::atomic<bool> done{false};
  std::vector<std::thread> recorders;
  for (int r = 0; r < kRecorders; ++r)
    recorders.emplace_back([&done, r] {
      while (!done.load()) {
        // Odd recorders end now and then, and another takes their place.
        std::thread([&done, r] {
          for (int i = 0; i < (r % 2 == 0 ? 20000 : 500) && !done.load(); ++i)
            QELTraceComplete("stress", "event", QELTraceNow());
        }).join();
      }
    });
  for (int t = 0; t < kTraces; ++t) {
    ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const QELTraceUsage usage = QELTraceGetUsage();
    EXPECT_LE(usage.heldBytes, usage.boundBytes) << "trace " << t;
    ASSERT_EQ(QELTraceStop(), 0);
    nlohmann::json root;
    ASSERT_NO_FATAL_FAILURE(tracetest::ParseTrace(_path, &root));
    std::uint64_t kept = 0, dropped = 0;
    for (const nlohmann::json& e : root["traceEvents"]) {
      if (e.value("ph", "") == "X") ++kept;
      if (e.contains("args") && e.value("name", "") == "thread_name")
        dropped += e["args"].value("dropped_events", std::uint64_t{0});
    }
    EXPECT_LE(kept, (std::size_t{1} << 20) / 64) << "trace " << t;
    EXPECT_LE(dropped, root["otherData"].value("dropped_events", std::uint64_t{0}))
        << "trace " << t;
  }
  done.store(true);
  for (std::thread& recorder : recorders) recorder.join();
}

#endif  // QEL_NO_TRACE_POINTS

}  // namespace
