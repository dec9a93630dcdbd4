// Traces of mtmq runs (QEL_TRACE): valid JSON whose flows, from the threads
// that put and post to the main thread's deliveries, match what the run
// delivered.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TraceJson.h"
#include "mtmq_child.h"

namespace {

// The second number of the table's row that begins with `label` and two
// spaces: the messages delivered on that path. -1 when there is no row.
long Delivered(const std::string& out, const std::string& label) {
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(label + "  ", 0) != 0) continue;
    std::istringstream fields(line.substr(label.size()));
    long sent = 0, delivered = -1;
    fields >> sent >> delivered;
    return delivered;
  }
  return -1;
}

// "N deferred" at the end of the thread messages row, 0 when absent.
long Deferred(const std::string& out) {
  const std::size_t at = out.find(" deferred\n");
  if (at == std::string::npos) return 0;
  const std::size_t begin = out.rfind(' ', at - 1);
  return std::stol(out.substr(begin + 1, at - begin - 1));
}

struct Flow {
  int starts = 0, steps = 0, ends = 0;
  std::int64_t startTs = -1, endTs = -1;
  std::string path;
  std::vector<std::int64_t> stepTs;
  bool endOnMain = true, stepsOnMain = true;
};

struct Trace {
  Json root;
  std::map<std::uint64_t, Flow> flows;
  long mainTid = -1;
  std::uint64_t dropped = 0;          // as the file says in the end
  std::uint64_t droppedByThread = 0;  // the sum of what each thread says
  int backwards = 0;                  // events earlier than the one before on their thread
};

void ReadTrace(const std::string& text, Trace* trace) {
  std::string error;
  ASSERT_TRUE(JsonReader(text).Parse(&trace->root, &error)) << error;
  const Json* events = trace->root.Get("traceEvents");
  ASSERT_TRUE(events && events->kind == Json::kArray);
  const Json* other = trace->root.Get("otherData");
  ASSERT_TRUE(other && other->Get("dropped_events"));
  trace->dropped = other->Integer("dropped_events");
  std::map<long, std::int64_t> lastTs;
  for (const Json& e : events->items) {
    const std::string ph = e.String("ph");
    const long tid = static_cast<long>(e.Integer("tid"));
    if (ph == "M") {
      if (e.String("name") != "thread_name") continue;
      const Json* args = e.Get("args");
      ASSERT_NE(args, nullptr);
      if (args->String("name") == "main") trace->mainTid = tid;
      trace->droppedByThread += args->Integer("dropped_events");
      continue;
    }
    const std::int64_t ts = e.Nanos("ts");
    ASSERT_GE(ts, 0);
    if (lastTs.count(tid) && ts < lastTs[tid]) ++trace->backwards;
    lastTs[tid] = ts;
    if (ph != "s" && ph != "t" && ph != "f") continue;
    Flow& flow = trace->flows[e.Integer("id")];
    flow.path = e.String("name");
    if (ph == "s") {
      ++flow.starts;
      flow.startTs = ts;
    } else if (ph == "t") {
      ++flow.steps;
      flow.stepTs.push_back(ts);
      flow.stepsOnMain = flow.stepsOnMain && tid == trace->mainTid;
    } else {
      ++flow.ends;
      flow.endTs = ts;
      flow.endOnMain = flow.endOnMain && tid == trace->mainTid;
    }
  }
}

class MtmqTrace : public MtmqTest {};

TEST_F(MtmqTrace, EveryFlowStartsAndEndsOnceOnTheMainThreadOnePerDelivery) {
  const std::string path = (dir_ / "run.json").string();
  Shell shell;
  shell.before = "export QEL_TRACE=" + Quote(path) + ";";
  const Result run =
      Mtmq({"run", "--workers", "2", "--messages", "300", "--backbone", "20"}, shell);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Trace trace;
  ASSERT_NO_FATAL_FAILURE(ReadTrace(Read(path), &trace));
  ASSERT_NE(trace.mainTid, -1);
  EXPECT_EQ(trace.dropped, 0u);
  EXPECT_EQ(trace.backwards, 0);

  std::map<std::string, long> flowsByPath;
  long steps = 0;
  for (const auto& [id, flow] : trace.flows) {
    EXPECT_EQ(flow.starts, 1) << "flow " << id;
    EXPECT_EQ(flow.ends, 1) << "flow " << id;
    EXPECT_TRUE(flow.endOnMain) << "flow " << id;
    EXPECT_TRUE(flow.stepsOnMain) << "flow " << id;
    EXPECT_LE(flow.startTs, flow.endTs) << "flow " << id;
    for (std::int64_t ts : flow.stepTs) {
      EXPECT_LE(flow.startTs, ts) << "flow " << id;
      EXPECT_LE(ts, flow.endTs) << "flow " << id;
    }
    ++flowsByPath[flow.path];
    steps += flow.steps;
  }
  EXPECT_EQ(flowsByPath["thread message"], Delivered(run.out, "thread messages"));
  // Each typed post is one record, delivered once to its type's callbacks.
  EXPECT_EQ(flowsByPath["typed"], Delivered(run.out, "typed Alpha") +
                                      Delivered(run.out, "typed Beta") +
                                      Delivered(run.out, "typed Gamma"));
  EXPECT_EQ(steps, Deferred(run.out)) << "one step per deferral";
}

TEST_F(MtmqTrace, ATinyLimitDropsTheOldestEventsSaysHowManyAndStaysValid) {
  const std::string path = (dir_ / "tiny.json").string();
  Shell shell;
  shell.before = "export QEL_TRACE=" + Quote(path) + " QEL_TRACE_MB=1;";
  const Result run =
      Mtmq({"run", "--workers", "2", "--messages", "5000", "--backbone", "0"}, shell);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Trace trace;
  ASSERT_NO_FATAL_FAILURE(ReadTrace(Read(path), &trace));
  EXPECT_GT(trace.dropped, 0u);
  EXPECT_EQ(trace.dropped, trace.droppedByThread);
  EXPECT_EQ(trace.backwards, 0);
  // The first flow is among the oldest events, which went; what is kept
  // of a flow is still in order.
  ASSERT_TRUE(trace.flows.count(1) == 0 || trace.flows[1].starts == 0);
  for (const auto& [id, flow] : trace.flows) {
    EXPECT_LE(flow.starts, 1) << "flow " << id;
    EXPECT_LE(flow.ends, 1) << "flow " << id;
    if (flow.starts == 1 && flow.ends == 1) {
      EXPECT_LE(flow.startTs, flow.endTs) << "flow " << id;
    }
  }
}

}  // namespace
