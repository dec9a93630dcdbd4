// mtmq trace summary: what a trace written by QEL_TRACE or `mtmq run --trace`
// says, per path and for the main thread.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "escape.h"
#include "help.h"
#include "mtmq.h"
#include "session.h"
#include "trace_json.h"

namespace {

struct Path {
  long flows = 0;  // that started and ended in the trace
  std::vector<std::int64_t> latencies;
};

struct Summary {
  std::map<std::string, Path> paths;
  std::map<std::string, std::int64_t> highest;  // by counter track
  struct Callback {
    std::int64_t dur;
    std::string category, name;
  };
  std::vector<Callback> longest;
  std::uint64_t dropped = 0;
};

std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

// The summary of a parsed trace; the problem, or empty when it could be
// made. A number that does not fit is a problem, at its byte.
std::string Summarise(const JsonValue& root, Summary* out) {
  const JsonValue* events = root.Get("traceEvents");
  if (!events || events->kind != JsonValue::kArray) return "no traceEvents array";
  std::string problem;
  if (const JsonValue* other = root.Get("otherData"))
    out->dropped = other->Integer("dropped_events", &problem);
  long mainTid = -1;
  for (const JsonValue& e : events->items) {
    if (e.String("ph") != "M" || e.String("name") != "thread_name") continue;
    const JsonValue* args = e.Get("args");
    if (args && args->String("name") == "main")
      mainTid = static_cast<long>(e.Integer("tid", &problem));
  }
  struct Ends {
    std::int64_t start = -1, end = -1;
    std::string path;
  };
  std::map<std::uint64_t, Ends> flows;
  for (const JsonValue& e : events->items) {
    const std::string ph = e.String("ph");
    if (ph == "s" || ph == "f") {
      Ends& flow = flows[e.Integer("id", &problem)];
      flow.path = e.String("name");
      (ph == "s" ? flow.start : flow.end) = e.Nanos("ts", &problem);
    } else if (ph == "C") {
      const JsonValue* args = e.Get("args");
      const std::int64_t value =
          args ? static_cast<std::int64_t>(args->Integer("value", &problem)) : 0;
      auto [it, made] = out->highest.emplace(e.String("name"), value);
      if (!made) it->second = std::max(it->second, value);
    } else if (ph == "X" && e.String("cat") != "loop" &&
               static_cast<long>(e.Integer("tid", &problem)) == mainTid) {
      out->longest.push_back({e.Nanos("dur", &problem), e.String("cat"), e.String("name")});
    }
  }
  if (!problem.empty()) return problem;
  for (const auto& [id, flow] : flows) {
    if (flow.start < 0 || flow.end < 0) continue;
    Path& path = out->paths[flow.path];
    ++path.flows;
    path.latencies.push_back(flow.end - flow.start);
  }
  for (auto& [name, path] : out->paths) std::sort(path.latencies.begin(), path.latencies.end());
  std::stable_sort(
      out->longest.begin(), out->longest.end(),
      [](const Summary::Callback& a, const Summary::Callback& b) { return a.dur > b.dur; });
  if (out->longest.size() > 10) out->longest.resize(10);
  return "";
}

void PrintText(const Summary& s) {
  // Flows whose start or end went are missing, the slowest most often.
  if (s.dropped > 0)
    std::printf("partial trace: %s events were lost; the figures below are partial\n",
                Count(static_cast<long>(s.dropped)).c_str());
  std::printf("%-16s %10s %10s %10s %10s %10s\n", "path", "flows", "p50", "p90", "p99", "max");
  for (const auto& [name, path] : s.paths)
    std::printf("%-16s %10s %10s %10s %10s %10s\n", name.c_str(), Count(path.flows).c_str(),
                Duration(Percentile(path.latencies, 0.50)).c_str(),
                Duration(Percentile(path.latencies, 0.90)).c_str(),
                Duration(Percentile(path.latencies, 0.99)).c_str(),
                Duration(path.latencies.empty() ? 0 : path.latencies.back()).c_str());
  std::printf("\nhighest values of the counter tracks:\n");
  for (const auto& [name, value] : s.highest)
    std::printf("  %-30s %s\n", name.c_str(), Count(static_cast<long>(value)).c_str());
  std::printf("\nlongest main-thread callbacks:\n");
  for (const auto& c : s.longest)
    std::printf("  %10s  %s %s\n", Duration(c.dur).c_str(), c.category.c_str(), c.name.c_str());
  std::printf("\nevents dropped: %s\n", Count(static_cast<long>(s.dropped)).c_str());
}

void PrintJson(const Summary& s) {
  std::string line = "{\"paths\":[";
  const char* comma = "";
  for (const auto& [name, path] : s.paths) {
    line += comma + std::string("{\"path\":") + JsonString(name) +
            ",\"flows\":" + std::to_string(path.flows);
    for (const auto& [key, q] : {std::pair<const char*, double>{"p50_ns", 0.50},
                                 {"p90_ns", 0.90},
                                 {"p99_ns", 0.99},
                                 {"max_ns", 1.0}})
      line += ",\"" + std::string(key) + "\":" + std::to_string(Percentile(path.latencies, q));
    line += "}";
    comma = ",";
  }
  line += "],\"highest\":{";
  comma = "";
  for (const auto& [name, value] : s.highest) {
    line += comma + JsonString(name) + ":" + std::to_string(value);
    comma = ",";
  }
  line += "},\"longest\":[";
  comma = "";
  for (const auto& c : s.longest) {
    line += comma + std::string("{\"dur_ns\":") + std::to_string(c.dur) +
            ",\"category\":" + JsonString(c.category) + ",\"name\":" + JsonString(c.name) + "}";
    comma = ",";
  }
  line += "],\"dropped_events\":" + std::to_string(s.dropped) + "}";
  std::printf("%s\n", line.c_str());
}

}  // namespace

int TraceCommand(const Args& args) {
  // Help comes first, or anywhere after the command.
  const auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h"; };
  if (!args.empty() &&
      std::any_of(args.begin(), args[0] == "summary" ? args.end() : args.begin() + 1, isHelp)) {
    std::fputs(kTraceHelp, stdout);
    return 0;
  }
  if (args.empty() || args[0] != "summary")
    return Fail("trace: the command is 'summary' (see mtmq trace --help)");
  std::string file;
  bool json = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json")
      json = true;
    else if (file.empty() && args[i].rfind("--", 0) != 0)
      file = args[i];
    else
      return Fail("trace: unexpected '" + args[i] + "' (see mtmq trace --help)");
  }
  if (file.empty()) return Fail("trace summary: which FILE? (see mtmq trace --help)");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("trace summary: cannot read '" + file + "'");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  JsonValue root;
  std::string error;
  if (!JsonReader(content).Parse(&root, &error))
    return Fail("trace summary: " + file + ": " + error);
  Summary summary;
  if (const std::string problem = Summarise(root, &summary); !problem.empty())
    return Fail("trace summary: " + file + ": " + problem);
  if (json)
    PrintJson(summary);
  else
    PrintText(summary);
  return 0;
}
