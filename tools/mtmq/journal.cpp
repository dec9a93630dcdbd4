// mtmq journal: dumps, checks and summarises BBRecord.xml and ThrMsgRecord.xml
// files, read with the library's own readers.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "escape.h"
#include "help.h"
#include "journal_check.h"
#include "journal_dump.h"
#include "journal_reader.h"
#include "journal_stats.h"
#include "mtmq.h"
#include "options.h"

namespace {

enum class Action { kDump, kCheck, kStats };

// One file: its header when there are several, what the action prints, and
// the file's status. With --json a file that cannot be read still gets its
// object, beside the line on standard error.
int ProcessFile(Action action, bool json, const std::string& path, bool several, bool first) {
  Outcome out;
  Stats stats;
  // A single file needs no header. With --json only dump prints one, since PrintCheck already puts
  // the path in its own object.
  const auto onKind = [&](Kind kind) {
    if (!several) return;
    if (json) {
      if (action == Action::kDump)
        std::printf("{\"file\":%s,\"journal\":\"%s\"}\n", JsonString(path).c_str(), KindName(kind));
      return;
    }
    std::printf("%s==> %s <==\n", first ? "" : "\n", path.c_str());
  };
  const auto onMessage = [&](const Message& m) {
    if (action == Action::kDump) DumpMessage(m, json);
    if (action == Action::kStats) stats.Add(m);
  };
  const std::string error = ReadJournalFile(path, out, onKind, onMessage);
  if (!error.empty()) {
    if (json)
      std::printf("{\"file\":%s,\"ok\":false,\"error\":%s}\n", JsonString(path).c_str(),
                  JsonString(error).c_str());
    // stdout may be buffered; flushing it first keeps earlier output ahead of the error line when
    // both streams go to the same place.
    std::fflush(stdout);
    return Fail(path + ": " + error);
  }

  if (action == Action::kCheck) PrintCheck(path, out, json);
  if (action == Action::kStats) PrintStats(path, out, stats, json);
  if (!out.fault) return 0;
  // JsonHead opens the object, FaultJson adds its members and the format closes it, so a faulty
  // dump ends with a line that has "ok":false.
  if (action == Action::kDump && json)
    std::printf("%s%s}\n", JsonHead(path, out).c_str(), FaultJson(out.kind, *out.fault).c_str());
  // For check, PrintCheck has already reported the fault on stdout.
  if (action != Action::kCheck) {
    // The output so far stays; the fault goes beside it.
    std::fflush(stdout);
    std::fprintf(stderr, "mtmq: %s: %s\n", path.c_str(), FaultText(out.kind, *out.fault).c_str());
  }
  return 1;
}

}  // namespace

int JournalCommand(const Args& args) {
  const CommandLine line = ReadCommandLine("journal", args, {{"json", 0, false}});
  if (!line.error.empty()) return Fail(line.error);
  if (line.help) {
    std::fputs(kJournalHelp, stdout);
    return 0;
  }
  if (line.operands.empty())
    return Fail("journal: no action: dump, check or stats (see mtmq journal --help)");
  const std::string& name = line.operands[0];
  Action action = Action::kDump;
  if (name == "check")
    action = Action::kCheck;
  else if (name == "stats")
    action = Action::kStats;
  else if (name != "dump")
    return Fail("journal: unknown action '" + name + "': dump, check or stats");
  const std::vector<std::string> files(line.operands.begin() + 1, line.operands.end());
  if (files.empty()) return Fail("journal: no FILE given");

  const bool json = !line.options.empty();  // the only option is --json
  int status = 0;
  for (std::size_t i = 0; i < files.size(); ++i)
    status = std::max(status, ProcessFile(action, json, files[i], files.size() > 1, i == 0));
  return status;
}

// Reads the file as the check action does, but with callbacks that do nothing, and returns the
// result instead of printing it. Being cut short sets cutShort and is not a problem by itself; the
// counts are copied even when there is a problem.
JournalReport CheckJournal(const std::string& path) {
  JournalReport report;
  Outcome out;
  const std::string error = ReadJournalFile(
      path, out, [](Kind) {}, [](const Message&) {});
  if (!error.empty())
    report.problem = path + ": " + error;
  else if (out.fault)
    report.problem = path + ": " + FaultText(out.kind, *out.fault);
  report.messages = out.messages;
  report.states = out.states;
  report.closed = out.closed;
  report.cutShort = out.cutLine > 0;
  return report;
}
