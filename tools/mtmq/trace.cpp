// mtmq trace: what a trace written by QEL_TRACE or `mtmq run --trace` says,
// summed up per path and for the main thread, or drawn.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "escape.h"
#include "help.h"
#include "mtmq.h"
#include "options.h"
#include "output_file.h"
#include "session.h"
#include "trace_file.h"
#include "trace_plot.h"

namespace {

struct Summary {
  std::map<std::string, std::vector<std::int64_t>> paths;  // latencies, sorted
  std::map<std::string, std::int64_t> highest;             // by counter track
  struct Callback {
    std::int64_t dur;
    std::string category, name;
  };
  std::vector<Callback> longest;
  std::int64_t dropped = 0;
};

std::int64_t Percentile(const std::vector<std::int64_t>& sorted, double q) {
  // Without this, size() - 1 would wrap round to a huge number.
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

Summary Summarise(const Trace& trace) {
  Summary out;
  out.dropped = trace.dropped;
  out.paths = FlowLatencies(trace);
  for (const TraceEvent& e : trace.events) {
    if (e.ph == "C") {
      // The first value of a track is stored as it is, not compared with 0, so a track that stays
      // negative still shows its true highest value.
      auto [it, made] = out.highest.emplace(e.name, e.argValue);
      if (!made) it->second = std::max(it->second, e.argValue);
    } else if (e.ph == "X" && e.cat != "loop" && e.tid == trace.mainTid) {
      // Only complete events of the main thread count as callbacks, and those of category "loop"
      // are left out.
      out.longest.push_back({e.dur, e.cat, e.name});
    }
  }
  // Callbacks of equal length keep their order in the trace, so the same trace gives the same
  // list. The sort must come before the cut to ten, or the first ten would be kept instead of the
  // longest.
  std::stable_sort(
      out.longest.begin(), out.longest.end(),
      [](const Summary::Callback& a, const Summary::Callback& b) { return a.dur > b.dur; });
  if (out.longest.size() > 10) out.longest.resize(10);
  return out;
}

void PrintText(const Summary& s) {
  // Flows whose start or end went are missing, the slowest most often.
  if (s.dropped > 0)
    std::printf("partial trace: %s events were lost; the figures below are partial\n",
                Count(s.dropped).c_str());
  std::printf("%-16s %10s %10s %10s %10s %10s\n", "path", "flows", "p50", "p90", "p99", "max");
  // The maximum is read from the back of the list, so each path needs at least one latency, with
  // the largest last.
  for (const auto& [name, latencies] : s.paths)
    std::printf("%-16s %10s %10s %10s %10s %10s\n", name.c_str(),
                Count(static_cast<long>(latencies.size())).c_str(),
                Duration(Percentile(latencies, 0.50)).c_str(),
                Duration(Percentile(latencies, 0.90)).c_str(),
                Duration(Percentile(latencies, 0.99)).c_str(), Duration(latencies.back()).c_str());
  std::printf("\nhighest values of the counter tracks:\n");
  for (const auto& [name, value] : s.highest)
    std::printf("  %-30s %s\n", name.c_str(), Count(value).c_str());
  std::printf("\nlongest main-thread callbacks:\n");
  for (const auto& c : s.longest)
    std::printf("  %10s  %s %s\n", Duration(c.dur).c_str(), c.category.c_str(), c.name.c_str());
  std::printf("\nevents dropped: %s\n", Count(s.dropped).c_str());
}

void PrintJson(const Summary& s) {
  std::string line = "{\"paths\":[";
  // Empty before the first element of a list and "," after it, so no comma leads or trails; it is
  // reset for each list.
  const char* comma = "";
  for (const auto& [name, latencies] : s.paths) {
    // The std::string is needed because two C strings cannot be joined with +. JsonString's result
    // goes in without quotes around it, so it has to bring its own.
    line += comma + std::string("{\"path\":") + JsonString(name) +
            ",\"flows\":" + std::to_string(latencies.size());
    // Times are given as plain nanoseconds, not in the units of the text form. The maximum goes
    // through Percentile with q = 1.0, which picks the last value.
    for (const auto& [key, q] : {std::pair<const char*, double>{"p50_ns", 0.50},
                                 {"p90_ns", 0.90},
                                 {"p99_ns", 0.99},
                                 {"max_ns", 1.0}})
      line += ",\"" + std::string(key) + "\":" + std::to_string(Percentile(latencies, q));
    line += "}";
    comma = ",";
  }
  line += "],\"highest\":{";
  comma = "";
  // The track names become the keys of one JSON object; coming from a map, none appears twice.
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

// The bytes of the file at `path`, read to its end: a pipe too. Gives 0, or
// the errno of what failed.
int ReadWhole(const std::string& path, std::string& text) {
  // The size is not asked for beforehand, since a pipe has none to tell: the loop reads until read
  // gives 0.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      error = n == 0 ? 0 : errno;
      break;
    }
  }
  ::close(fd);
  return error;
}

// Reads the trace at `file` for `command` ("trace summary"...). Gives the
// empty text, or the line to fail with.
std::string Load(const std::string& command, const std::string& file, Trace* trace) {
  std::string text;
  // A file that cannot be read and one that cannot be parsed both fail with a line that names the
  // command and the file; ReadTrace runs only on a file read to its end.
  if (const int error = ReadWhole(file, text); error != 0)
    return command + ": " + file + ": " + CannotRead(error);
  if (const std::string problem = ReadTrace(text, trace); !problem.empty())
    return command + ": " + file + ": " + problem;
  return {};
}

// Writes `text` to `path`, made anew. Gives the empty text, or why it
// could not be written whole.
std::string WriteFile(const std::string& path, const std::string& text) {
  std::string error;
  const int fd = OpenOutput(path, O_TRUNC, error);
  if (fd < 0) return "cannot write " + path + ": " + error;
  // The file is closed even after a failed write, and a close that fails counts as a failure too,
  // but the first error is the one reported.
  int failed = WriteAll(fd, text);
  if (::close(fd) != 0 && failed == 0) failed = errno;
  if (failed != 0) return "cannot write " + path + ": " + std::strerror(failed);
  return {};
}

}  // namespace

int TraceCommand(const Args& args) {
  // With no arguments the action is empty and is refused below, so args.begin() + 1 further down
  // always has an element to step over.
  const std::string action = args.empty() ? "" : args[0];
  const bool summary = action == "summary";
  if (!summary && action != "plot") {
    if (action == "--help" || action == "-h") {
      std::fputs(kTraceHelp, stdout);
      return 0;
    }
    return Fail("trace: the command is 'summary' or 'plot' (see mtmq trace --help)");
  }
  const std::string command = "trace " + action;
  // Each action knows only its own option, so --json given to plot, or --output to summary, is not
  // among those the reader is told of.
  const CommandLine line =
      summary
          ? ReadCommandLine(command, Args(args.begin() + 1, args.end()), {{"json", 0, false}})
          : ReadCommandLine(command, Args(args.begin() + 1, args.end()), {{"output", 'o', true}});
  if (!line.error.empty()) return Fail(line.error);
  if (line.help) {
    std::fputs(kTraceHelp, stdout);
    return 0;
  }
  if (line.operands.empty()) return Fail(command + ": which FILE? (see mtmq trace --help)");
  if (line.operands.size() > 1)
    return Fail(command + ": unexpected '" + line.operands[1] + "' (see mtmq trace --help)");
  std::string output;
  // When the option is given more than once, the last value wins.
  for (const auto& [name, value] : line.options)
    if (name == "output") output = value;
  // An empty value counts as no output at all.
  if (!summary && output.empty())
    return Fail(command + ": where to? -o OUT.svg (see mtmq trace --help)");

  const std::string& file = line.operands[0];
  Trace trace;
  // The trace is read and parsed before the output is opened, because opening it truncates it: a
  // bad trace leaves an earlier drawing as it was.
  if (const std::string error = Load(command, file, &trace); !error.empty()) return Fail(error);
  if (!summary) {
    if (const std::string error = WriteFile(output, PlotSvg(trace)); !error.empty())
      return Fail(command + ": " + error);
    // The size is asked of the file system after the file was closed, so it is that of the
    // finished drawing.
    std::printf("trace plot: %s drawn into %s (%s)\n", file.c_str(), output.c_str(),
                FileSize(output).c_str());
    return 0;
  }
  const Summary s = Summarise(trace);
  // The summary's only option is --json.
  if (line.options.empty())
    PrintText(s);
  else
    PrintJson(s);
  return 0;
}
