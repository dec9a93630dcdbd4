// mtmq: runs the library end to end, replays a captured run, and inspects
// journals.
#include <cstdio>

#include "QELSysMainThreadMQVersion.h"
#include "mtmq.h"

namespace {

const char kUsage[] =
    "usage: mtmq <command> [options]\n"
    "\n"
    "commands:\n"
    "  run [--workers N] [--messages M] [--backbone K] [--capture DIR] [--trace FILE]\n"
    "        run one session: N workers put M thread messages each and post typed\n"
    "        messages, a backbone peer sends K messages; check that nothing was\n"
    "        lost, duplicated or reordered; with --capture, record it into DIR\n"
    "  replay DIR\n"
    "        replay a captured DIR and check it against what the capture sent\n"
    "  journal dump|check|stats [--json] FILE...\n"
    "        read BBRecord.xml or ThrMsgRecord.xml files with the library's readers\n"
    "  trace summary FILE [--json]\n"
    "        sum up a trace: latency per path, highest depths, longest callbacks\n"
    "\n"
    "`mtmq <command> --help` tells more; `mtmq --version` gives the version. Exit\n"
    "status 0 only when every check holds.\n";

}  // namespace

int Fail(const std::string& message) {
  std::fprintf(stderr, "mtmq: %s\n", message.c_str());
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const Args args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return Flushed(0);
  }
  // The loaded library's version: the one this program runs with.
  if (command == "--version") {
    std::printf("mtmq %s\n", QELSysMainThreadMQVersion());
    return Flushed(0);
  }
  if (command == "run") return Flushed(RunCommand(args));
  if (command == "replay") return Flushed(ReplayCommand(args));
  if (command == "journal") return Flushed(JournalCommand(args));
  if (command == "trace") return Flushed(TraceCommand(args));
  return Fail("unknown command '" + command + "' (see mtmq --help)");
}
