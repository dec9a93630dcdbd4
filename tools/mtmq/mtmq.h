// The subcommands of mtmq, and what they share.
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::string>;

// Each gives the process's exit status: 0 only when everything checked holds.
int RunCommand(const Args& args);
int ReplayCommand(const Args& args);
int JournalCommand(const Args& args);
int TraceCommand(const Args& args);

// One line on standard error, then status 2: a usage or input error.
int Fail(const std::string& message);

// Why a path given to a command cannot be read, as every command says it
// after the path: "cannot read: " and the system's reason for `error`.
std::string CannotRead(int error);

// Writes out and closes standard output: a command's status when that
// succeeds; else one line on standard error and at least status 1, as what
// the command printed did not all arrive.
int Flushed(int status);

// What reading a whole journal with the library's readers found.
struct JournalReport {
  std::string problem;  // empty when sound; else "FILE: what is wrong", for a line of its own
  long messages = 0;
  long states = 0;
  bool closed = false;    // it ends with its closing line
  bool cutShort = false;  // it ends inside its last record, as a killed capture leaves it
};
JournalReport CheckJournal(const std::string& path);
