// mtmq: runs the library end to end, replays a captured run, and inspects
// journals.
#include <cstdio>
#include <cstring>

#include "QELSysMainThreadMQVersion.h"
#include "help.h"
#include "mtmq.h"

int Fail(const std::string& message) {
  std::fprintf(stderr, "mtmq: %s\n", message.c_str());
  return 2;
}

std::string CannotRead(int error) {
  return std::string("cannot read: ") + std::strerror(error);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kMainHelp, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const Args args(argv + 2, argv + argc);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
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
