// Traces of mtmq runs (QEL_TRACE): valid JSON whose flows, from the threads
// that put and post to the main thread's deliveries, match what the run
// delivered.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

// The event's time `key`, written in microseconds, in nanoseconds; -1
// when it has none.
std::int64_t Nanos(const nlohmann::json& event, const char* key) {
  if (!event.contains(key)) return -1;
  const nlohmann::json& us = event[key];
  return us.is_number_integer() ? us.get<std::int64_t>() * 1000
                                : std::llround(us.get<double>() * 1000);
}

struct Trace {
  nlohmann::json root;
  std::map<std::uint64_t, Flow> flows;
  long mainTid = -1;
  std::uint64_t dropped = 0;           // as the file says in the end
  std::uint64_t droppedByThread = 0;   // the sum of what each thread says
  std::uint64_t droppedOffTracks = 0;  // of threads with no track left, as the file says
  int backwards = 0;                   // events earlier than the one before on their thread
  std::map<std::string, long> slices;  // complete events with a duration, by "category/name"
};

void ReadTrace(const std::string& text, Trace* trace) {
  trace->root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(trace->root.is_discarded()) << "not JSON";
  const nlohmann::json& root = trace->root;
  ASSERT_TRUE(root.contains("traceEvents") && root["traceEvents"].is_array());
  ASSERT_TRUE(root.contains("otherData") && root["otherData"].contains("dropped_events"));
  trace->dropped = root["otherData"].value("dropped_events", std::uint64_t{0});
  trace->droppedOffTracks = root["otherData"].value("dropped_events_off_tracks", std::uint64_t{0});
  std::map<long, std::int64_t> lastTs;
  for (const nlohmann::json& e : root["traceEvents"]) {
    const std::string ph = e.value("ph", "");
    const long tid = e.value("tid", 0L);
    if (ph == "M") {
      if (e.value("name", "") != "thread_name") continue;
      ASSERT_TRUE(e.contains("args"));
      if (e["args"].value("name", "") == "main") trace->mainTid = tid;
      trace->droppedByThread += e["args"].value("dropped_events", std::uint64_t{0});
      continue;
    }
    const std::int64_t ts = Nanos(e, "ts");
    ASSERT_GE(ts, 0);
    if (lastTs.count(tid) && ts < lastTs[tid]) ++trace->backwards;
    lastTs[tid] = ts;
    if (ph == "X" && e.contains("dur"))
      ++trace->slices[e.value("cat", "") + "/" + e.value("name", "")];
    if (ph != "s" && ph != "t" && ph != "f") continue;
    Flow& flow = trace->flows[e.value("id", std::uint64_t{0})];
    flow.path = e.value("name", "");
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

class MtmqTrace : public MtmqTest {
 protected:
  void SetUp() override {
#ifdef QEL_NO_TRACE_POINTS
    GTEST_SKIP() << "built without trace points (QEL_TRACE_POINTS=OFF)";
#endif
    MtmqTest::SetUp();
  }

  // Runs `mtmq run` with `args` and QEL_TRACE set to a file `name` (and the
  // further settings `more`), and reads the trace it leaves.
  void TracedRun(const std::string& name, const std::string& more,
                 const std::vector<std::string>& args, Result* run, Trace* trace) {
    const std::string path = (_dir / name).string();
    Shell shell;
    shell.before = "export QEL_TRACE=" + Quote(path) + more + ";";
    std::vector<std::string> words = {"run"};
    words.insert(words.end(), args.begin(), args.end());
    *run = Mtmq(words, shell);
    ASSERT_EQ(run->status, 0) << run->out << run->err;
    ASSERT_NO_FATAL_FAILURE(ReadTrace(Read(path), trace));
  }
};

TEST_F(MtmqTrace, EveryFlowStartsAndEndsOnceOnTheMainThreadOnePerDelivery) {
  Result run;
  Trace trace;
  ASSERT_NO_FATAL_FAILURE(TracedRun(
      "run.json", "", {"--workers", "2", "--messages", "300", "--backbone", "20"}, &run, &trace));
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
  EXPECT_EQ(flowsByPath["backbone"], Delivered(run.out, "backbone"));
  EXPECT_EQ(steps, Deferred(run.out)) << "one step per deferral";
}

// Each journal write of a capture is a complete event of its own.
TEST_F(MtmqTrace, EachJournalWriteIsACompleteEvent) {
  const std::string path = (_dir / "capture.json").string();
  const std::string capture = (_dir / "capture").string();
  const Result run = Mtmq({"run", "--workers", "1", "--messages", "30", "--backbone", "12",
                           "--capture", capture, "--trace", path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Trace trace;
  ASSERT_NO_FATAL_FAILURE(ReadTrace(Read(path), &trace));
  EXPECT_EQ(trace.slices["journal/BBRecord.xml write"], 12);
  EXPECT_EQ(trace.slices["journal/ThrMsgRecord.xml write"], Delivered(run.out, "thread messages"));
}

TEST_F(MtmqTrace, ATinyLimitDropsTheOldestEventsSaysHowManyAndStaysValid) {
  Result run;
  Trace trace;
  ASSERT_NO_FATAL_FAILURE(TracedRun("tiny.json", " QEL_TRACE_MB=1",
                                    {"--workers", "2", "--messages", "5000", "--backbone", "0"},
                                    &run, &trace));
  EXPECT_GT(trace.dropped, 0u);
  EXPECT_EQ(trace.dropped, trace.droppedByThread + trace.droppedOffTracks);
  EXPECT_EQ(trace.backwards, 0);
  // A flow one of whose ends went with the oldest events is not written as
  // a flow: those that are are whole, and in order.
  EXPECT_FALSE(trace.flows.empty());
  for (const auto& [id, flow] : trace.flows) {
    EXPECT_EQ(flow.starts, 1) << "flow " << id;
    EXPECT_EQ(flow.ends, 1) << "flow " << id;
    EXPECT_LE(flow.startTs, flow.endTs) << "flow " << id;
  }
  // The summary's figures come from what was kept, and it says so first.
  const Result summary = Mtmq({"trace", "summary", (_dir / "tiny.json").string()});
  ASSERT_EQ(summary.status, 0) << summary.err;
  const std::string head = "partial trace: ";
  const std::string tail = " events were lost; the figures below are partial\n";
  ASSERT_EQ(summary.out.rfind(head, 0), 0u) << summary.out;
  const std::size_t end = summary.out.find(tail);
  ASSERT_NE(end, std::string::npos) << summary.out;
  std::string lost = summary.out.substr(head.size(), end - head.size());
  std::erase(lost, ',');
  EXPECT_EQ(lost, std::to_string(trace.dropped));
}

// `run --trace` writes the same trace as QEL_TRACE, which the summary reads:
// one line per path with the flows the run delivered.
TEST_F(MtmqTrace, RunTraceIsSummedUpPerPath) {
  const std::string path = (_dir / "option.json").string();
  const Result run =
      Mtmq({"run", "--workers", "2", "--messages", "300", "--backbone", "0", "--trace", path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Where the trace went, in one line before the verdict.
  EXPECT_NE(run.out.find("\ntrace: " + path + ", "), std::string::npos) << run.out;
  const Result text = Mtmq({"trace", "summary", path});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"\nthread message ", "\ntyped ", "\nevents dropped: 0\n"})
    EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;
  EXPECT_EQ(text.out.find("partial"), std::string::npos) << "a whole trace\n" << text.out;

  const Result json = Mtmq({"trace", "summary", path, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json root = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(root.is_discarded()) << json.out;
  ASSERT_TRUE(root.contains("paths") && root["paths"].is_array());
  std::map<std::string, std::uint64_t> flows;
  for (const nlohmann::json& p : root["paths"]) {
    flows[p.value("path", "")] = p.value("flows", std::uint64_t{0});
    EXPECT_LE(p.value("p50_ns", 0L), p.value("p99_ns", 0L));
    EXPECT_LE(p.value("p99_ns", 0L), p.value("max_ns", 0L));
  }
  EXPECT_EQ(static_cast<long>(flows["thread message"]), Delivered(run.out, "thread messages"));
  EXPECT_EQ(flows["typed"], 600u);
  EXPECT_EQ(root.value("dropped_events", -1L), 0);
  ASSERT_TRUE(root.contains("longest") && root["longest"].is_array());
  EXPECT_EQ(root["longest"].size(), 10u);
}

TEST_F(MtmqTrace, SummaryRefusesWhatItCannotRead) {
  const std::string broken = Write("broken.json", "{\"traceEvents\":[");
  const std::string other = Write("other.json", "{\"events\":[]}");
  const struct {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"trace"}, "mtmq: trace: the command is 'summary' or 'plot' (see mtmq trace --help)\n"},
      {{"trace", "summary"}, "mtmq: trace summary: which FILE? (see mtmq trace --help)\n"},
      {{"trace", "summary", (_dir / "none").string()},
       "mtmq: trace summary: " + (_dir / "none").string() +
           ": cannot read: No such file or directory\n"},
      {{"trace", "summary", _dir.string()},
       "mtmq: trace summary: " + _dir.string() + ": cannot read: Is a directory\n"},
      {{"trace", "summary", broken}, "mtmq: trace summary: " + broken + ": not JSON at byte 16\n"},
      {{"trace", "summary", other}, "mtmq: trace summary: " + other + ": no traceEvents array\n"},
  };
  for (const auto& c : cases) {
    const Result r = Mtmq(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.expected);
  }
}

// Damaged input fails with one line that says at which byte, whether the
// text is not JSON or holds a number the summary cannot take.
TEST_F(MtmqTrace, SummaryOfDamagedInputFailsSayingWhere) {
  const std::string kEvent = "{\"traceEvents\":[{\"ph\":\"s\",\"id\":1,";
  const struct {
    const char* name;
    std::string text;
    std::string at;  // the text that begins at the byte named; empty: the end
    bool parses;     // the problem is a number out of range, not the JSON
  } cases[] = {
      {"bad-unicode-escape", kEvent + "\"name\":\"\\uzzzz\"}]}", "zzzz", false},
      {"short-unicode-escape", kEvent + "\"name\":\"\\u12\"}]}", "\"}]}", false},
      {"unknown-escape", kEvent + "\"name\":\"\\x\"}]}", "x\"}]}", false},
      {"control-character", kEvent + "\"name\":\"a\tb\"}]}", "\tb", false},
      {"unterminated-string", kEvent + "\"name\":\"abc", "", false},
      {"two-dots", kEvent + "\"ts\":..}]}", "..", false},
      {"lone-minus", kEvent + "\"ts\":-}]}", "}]}", false},
      {"leading-zero", kEvent + "\"ts\":01}]}", "1}]}", false},
      {"dot-without-digits", kEvent + "\"ts\":1.}]}", "}]}", false},
      {"exponent-without-digits", kEvent + "\"ts\":1e+}]}", "}]}", false},
      {"empty", "", "", false},
      {"trailing-text", "{\"traceEvents\":[]} x", "x", false},
      {"lone-surrogate", kEvent + "\"name\":\"\\ud800\"}]}", "\"}]}", false},
      {"twenty-digit-ts", kEvent + "\"ts\":12345678901234567890}]}", "12345678901234567890", true},
      {"twenty-digit-id", "{\"traceEvents\":[{\"ph\":\"f\",\"id\":99999999999999999999}]}",
       "99999999999999999999", true},
      {"ts-beyond-the-clock", kEvent + "\"ts\":9300000000000000}]}", "9300000000000000", true},
      {"huge-exponent", kEvent + "\"ts\":1e400}]}", "1e400", true},
      {"twenty-digit-counter",
       "{\"traceEvents\":[{\"ph\":\"C\",\"name\":\"d\",\"args\":{\"value\":-99999999999999999999}}]"
       "}",
       "-99999999999999999999", true},
      {"twenty-digit-dropped",
       "{\"traceEvents\":[],\"otherData\":{\"dropped_events\":18446744073709551616}}",
       "18446744073709551616", true},
  };
  for (const auto& c : cases) {
    const std::string path = Write(std::string(c.name) + ".json", c.text);
    const std::size_t at = c.at.empty() ? c.text.size() : c.text.find(c.at);
    ASSERT_NE(at, std::string::npos) << c.name;
    const std::string where = std::to_string(at);
    const Result r = Mtmq({"trace", "summary", path});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, "mtmq: trace summary: " + path + ": " +
                         (c.parses ? "the number at byte " + where + " is out of range"
                                   : "not JSON at byte " + where) +
                         "\n")
        << c.name;
  }
}

// Numbers in every form JSON has are read exactly, as the trace's
// microseconds: a flow of 2.5 us, written three ways, is summed up alike.
TEST_F(MtmqTrace, SummaryReadsNumbersInEveryJsonForm) {
  for (const char* end : {"3.5", "35e-1", "0.0035E3"}) {
    const std::string path =
        Write("forms.json", std::string("{\"traceEvents\":[") +
                                "{\"ph\":\"s\",\"id\":1e0,\"name\":\"p\",\"ts\":1}," +
                                "{\"ph\":\"f\",\"id\":1,\"name\":\"p\",\"ts\":" + end + "}]}");
    const Result r = Mtmq({"trace", "summary", path, "--json"});
    ASSERT_EQ(r.status, 0) << end << r.err;
    EXPECT_NE(r.out.find("{\"path\":\"p\",\"flows\":1,\"p50_ns\":2500,"), std::string::npos)
        << end << r.out;
  }
}

// Nesting is no fault: a trace nested far deeper than any writer nests it,
// inside an event's arguments and beside its events, is read as any other.
TEST_F(MtmqTrace, ATraceNestedDeepIsRead) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string path =
      Write("deep.json",
            "{\"traceEvents\":[{\"ph\":\"s\",\"id\":1,\"name\":\"p\",\"ts\":1,"
            "\"args\":{\"deep\":" +
                deep + "}},{\"ph\":\"f\",\"id\":1,\"name\":\"p\",\"ts\":3}],\"x\":" + deep + "}");
  const Result r = Mtmq({"trace", "summary", path, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("{\"path\":\"p\",\"flows\":1,\"p50_ns\":2000,"), std::string::npos) << r.out;
}

// Whether `xml` is well-formed, as far as a picture written by hand needs:
// its declaration, one root element, each element closed in order, every
// attribute's value quoted, and '<' and '&' in text or values only as
// markup or an entity. Says why not in `why`.
bool WellFormed(const std::string& xml, std::string* why) {
  std::size_t at = 0;
  const auto fail = [&](const std::string& what) {
    *why = what + " at byte " + std::to_string(at);
    return false;
  };
  // Text up to `end`: an '&' only as an entity.
  const auto text = [&](std::size_t end) {
    for (std::size_t amp = xml.find('&', at); amp < end; amp = xml.find('&', amp + 1)) {
      const std::size_t semicolon = xml.find(';', amp);
      const std::string entity = xml.substr(amp, semicolon - amp + 1);
      if (semicolon > end || (entity != "&amp;" && entity != "&lt;" && entity != "&gt;" &&
                              entity != "&quot;" && entity != "&apos;"))
        return false;
    }
    return true;
  };
  if (xml.rfind("<?xml ", 0) != 0) return fail("no declaration");
  at = xml.find("?>") + 2;
  std::vector<std::string> open;
  int roots = 0;
  while ((at = xml.find_first_not_of(" \n", at)) != std::string::npos) {
    const std::size_t tag = xml.find('<', at);
    if (tag == std::string::npos) return fail("text after the root");
    if (tag > at && (open.empty() || !text(tag))) return fail("text outside the root, or a bare &");
    at = tag + 1;
    const bool closing = xml[at] == '/';
    if (closing) ++at;
    const std::size_t nameEnd = xml.find_first_of(" />", at);
    if (nameEnd == at || nameEnd == std::string::npos) return fail("a tag without a name");
    const std::string name = xml.substr(at, nameEnd - at);
    at = nameEnd;
    if (closing) {
      if (open.empty() || open.back() != name || xml[at] != '>')
        return fail("</" + name + "> out of order");
      open.pop_back();
      ++at;
      continue;
    }
    // Attributes: name="value", up to the tag's end.
    while ((at = xml.find_first_not_of(' ', at)) != std::string::npos && xml[at] != '>' &&
           xml[at] != '/') {
      const std::size_t equals = xml.find('=', at);
      if (equals == std::string::npos || xml[equals + 1] != '"')
        return fail("an unquoted attribute");
      const std::size_t close = xml.find('"', equals + 2);
      const std::size_t lt = xml.find('<', equals + 2);
      at = equals + 2;
      if (close == std::string::npos || lt < close || !text(close))
        return fail("a bad attribute value");
      at = close + 1;
    }
    if (at == std::string::npos) return fail("a tag without its end");
    if (open.empty() && ++roots > 1) return fail("a second root");
    if (xml[at] == '/') {
      if (xml[++at] != '>') return fail("a bad empty tag");
    } else {
      open.push_back(name);
    }
    ++at;
  }
  if (!open.empty()) return fail("<" + open.back() + "> not closed");
  if (roots != 1) return fail("no root");
  return true;
}

// The series an SVG picture draws, of class `kind`: each one's data-name.
std::vector<std::string> SeriesOf(const std::string& svg, const std::string& kind) {
  std::vector<std::string> names;
  const std::string head = "<polyline class=\"" + kind + "\" data-name=\"";
  for (std::size_t at = svg.find(head); at != std::string::npos; at = svg.find(head, at + 1)) {
    const std::size_t begin = at + head.size();
    names.push_back(svg.substr(begin, svg.find('"', begin) - begin));
  }
  return names;
}

// Checks that `path` is well-formed XML, by xmllint too when there is one.
void ExpectWellFormed(const std::string& path, const std::string& svg) {
  std::string why;
  EXPECT_TRUE(WellFormed(svg, &why)) << why;
  if (std::system("xmllint --version >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << path;
  }
}

// The small check of well-formed XML catches what it must, as xmllint would.
TEST(MtmqPlotCheck, WellFormedRefusesWhatIsNotXml) {
  const std::string head = "<?xml version=\"1.0\"?>\n";
  const struct {
    std::string xml;
    bool ok;
  } cases[] = {
      {head + "<svg a=\"1\"><g><line b=\"&amp;\"/></g><text>x &lt; y</text></svg>\n", true},
      {"<svg></svg>", false},
      {head + "<svg><g></svg></g>", false},
      {head + "<svg><g>", false},
      {head + "<svg a=1></svg>", false},
      {head + "<svg a=\"<\"></svg>", false},
      {head + "<svg><text>a & b</text></svg>", false},
      {head + "<svg></svg><svg></svg>", false},
      {head + "text<svg></svg>", false},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(WellFormed(c.xml, &why), c.ok) << c.xml << ": " << why;
  }
}

// The picture of a run's trace is well-formed SVG with one latency series
// per path that the summary counts, the depth of the run's queue and the
// main thread's busy share.
TEST_F(MtmqTrace, PlotDrawsOneSeriesPerPath) {
  const std::string path = (_dir / "plot.json").string();
  const std::string svgPath = (_dir / "plot.svg").string();
  const Result run =
      Mtmq({"run", "--workers", "2", "--messages", "300", "--backbone", "20", "--trace", path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Result plot = Mtmq({"trace", "plot", path, "-o", svgPath});
  ASSERT_EQ(plot.status, 0) << plot.err;
  EXPECT_EQ(plot.out.rfind("trace plot: " + path + " drawn into " + svgPath + " (", 0), 0u)
      << plot.out;
  const std::string svg = Read(svgPath);
  ExpectWellFormed(svgPath, svg);
  const Result json = Mtmq({"trace", "summary", path, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json summary = nlohmann::json::parse(json.out);
  std::vector<std::string> paths;
  for (const nlohmann::json& p : summary["paths"]) paths.push_back(p.value("path", ""));
  EXPECT_EQ(paths, (std::vector<std::string>{"backbone", "thread message", "typed"}));
  EXPECT_EQ(SeriesOf(svg, "latency"), paths);
  EXPECT_EQ(SeriesOf(svg, "depth"), std::vector<std::string>{"mtmq.thread"});
  EXPECT_EQ(SeriesOf(svg, "busy"), std::vector<std::string>{"main"});
}

// A trace made by hand: each of its paths, counter tracks and main-thread
// slices is drawn, names as XML; one with none of them draws empty charts.
TEST_F(MtmqTrace, PlotOfATraceMadeByHand) {
  const std::string kMain =
      "{\"ph\":\"M\",\"tid\":7,\"name\":\"thread_name\",\"args\":{\"name\":\"main\"}}";
  const std::string events =
      kMain +
      ",{\"ph\":\"s\",\"id\":1,\"name\":\"p & q\",\"ts\":1},{\"ph\":\"f\",\"id\":1,\"name\":\"p & "
      "q\",\"ts\":3}"
      ",{\"ph\":\"s\",\"id\":2,\"name\":\"<r>\",\"ts\":2},{\"ph\":\"f\",\"id\":2,\"name\":\"<r>\","
      "\"ts\":2000}"
      ",{\"ph\":\"s\",\"id\":3,\"name\":\"lost\",\"ts\":2}"
      ",{\"ph\":\"C\",\"name\":\"depth a\",\"ts\":5,\"args\":{\"value\":3}}"
      ",{\"ph\":\"C\",\"name\":\"depth b\",\"ts\":6,\"args\":{\"value\":1}}"
      ",{\"ph\":\"C\",\"name\":\"busy count\",\"ts\":6,\"args\":{\"value\":1}}"
      ",{\"ph\":\"X\",\"tid\":7,\"cat\":\"loop\",\"name\":\"descriptors\",\"ts\":10,\"dur\":100}"
      ",{\"ph\":\"X\",\"tid\":8,\"cat\":\"typed\",\"name\":\"elsewhere\",\"ts\":10,\"dur\":100}";
  const struct {
    const char* name;
    std::string events;
    std::vector<std::string> latency, depth, busy;
  } cases[] = {
      {"made", events, {"&lt;r&gt;", "p &amp; q"}, {"a", "b"}, {"main"}},
      {"empty", kMain, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const std::string path =
        Write(std::string(c.name) + ".json",
              "{\"traceEvents\":[" + c.events + "],\"otherData\":{\"dropped_events\":0}}");
    const std::string svgPath = (_dir / (std::string(c.name) + ".svg")).string();
    const Result plot = Mtmq({"trace", "plot", "--output", svgPath, path});
    ASSERT_EQ(plot.status, 0) << c.name << plot.err;
    const std::string svg = Read(svgPath);
    ExpectWellFormed(svgPath, svg);
    EXPECT_EQ(SeriesOf(svg, "latency"), c.latency) << c.name;
    EXPECT_EQ(SeriesOf(svg, "depth"), c.depth) << c.name;
    EXPECT_EQ(SeriesOf(svg, "busy"), c.busy) << c.name;
  }
}

// The plot refuses what it cannot read or write, as the summary does.
TEST_F(MtmqTrace, PlotRefusesWhatItCannotReadOrWrite) {
  const std::string good = Write("good.json", "{\"traceEvents\":[]}");
  const std::string broken = Write("broken.json", "{\"traceEvents\":[");
  const std::string nowhere = (_dir / "missing" / "out.svg").string();
  const std::string out = (_dir / "out.svg").string();
  ExpectUsageErrors({
      {{"trace", "plot", good}, "mtmq: trace plot: where to? -o OUT.svg (see mtmq trace --help)\n"},
      {{"trace", "plot", "-o", out}, "mtmq: trace plot: which FILE? (see mtmq trace --help)\n"},
      {{"trace", "plot", broken, "-o", out},
       "mtmq: trace plot: " + broken + ": not JSON at byte 16\n"},
      {{"trace", "plot", good, "-o", nowhere},
       "mtmq: trace plot: cannot write " + nowhere + ": No such file or directory\n"},
  });
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The summary's help, wherever the option comes after the command.
TEST_F(MtmqTrace, SummaryHelpIsPrinted) {
  const std::vector<std::vector<std::string>> cases = {
      {"trace", "--help"},
      {"trace", "summary", "--help"},
      {"trace", "summary", "-h"},
      {"trace", "summary", "run.json", "--json", "--help"},
  };
  for (const auto& args : cases) {
    const Result r = Mtmq(args);
    EXPECT_EQ(r.status, 0) << args.back() << r.err;
    EXPECT_EQ(r.out.rfind("usage: mtmq trace summary FILE [--json]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// QEL_TRACE naming a file that cannot be had: the run goes on, and one
// line on standard error names the file and the reason, at the start when
// it cannot be opened, at the end when it cannot be written whole.
TEST_F(MtmqTrace, ATraceFileThatCannotBeHadIsNamedOnStandardErrorOnce) {
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {(_dir / "missing" / "run.json").string(), "trace: cannot open '" +
                                                     (_dir / "missing" / "run.json").string() +
                                                     "': No such file or directory\n"},
      {_dir.string(), "trace: cannot open '" + _dir.string() + "': Is a directory\n"},
      {"/dev/full", "trace: could not write '/dev/full' whole: No space left on device\n"},
  };
  for (const auto& c : cases) {
    Shell shell;
    shell.before = "export QEL_TRACE=" + Quote(c.path) + ";";
    const Result r = Mtmq({"run", "--workers", "1", "--messages", "20", "--backbone", "0"}, shell);
    EXPECT_EQ(r.status, 0) << c.path << r.err;
    EXPECT_EQ(r.err, c.expected);
  }
}

// A run interrupted by SIGINT or SIGTERM still ends with a whole trace.
TEST_F(MtmqTrace, AnInterruptedRunLeavesAValidTrace) {
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string path = (_dir / ("signal" + std::to_string(signal) + ".json")).string();
    const std::string out = (_dir / "stdout").string();
    const pid_t child = fork();
    if (child == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
      std::vector<std::string> words = {MTMQ_PATH,    "run",       "--workers",  "2",
                                        "--messages", "100000000", "--backbone", "0",
                                        "--trace",    path};
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(MTMQ_PATH, argv.data());
      _exit(127);
    }
    // The file is made when the trace starts; let the run go on a little.
    for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    Trace trace;
    ASSERT_NO_FATAL_FAILURE(ReadTrace(Read(path), &trace));
    EXPECT_FALSE(trace.flows.empty());
    EXPECT_EQ(trace.backwards, 0);
  }
}

}  // namespace
