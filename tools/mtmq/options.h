// The options of mtmq's commands, read with getopt_long, so that every
// command takes them alike: long options with their value after a space or
// '=', anywhere among the operands, "--" ending them, and --help or -h.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mtmq.h"

// One option a command takes: its long name, the letter of its short form
// (0 for none) and whether it takes a value.
struct OptionDef {
  const char* name;
  char letter;
  bool value;
};

struct CommandLine {
  // The options given, in their order, by long name, with their value ("" for one
  // that takes none).
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> operands;
  bool help = false;  // --help or -h was given
  // Empty when the words could be read; else the line to Fail with, which
  // names the command and where its help is.
  std::string error;
};

// Reads the words `args` of `command` ("run", "journal", ...), which takes
// `defs` and --help. Main thread only: getopt_long keeps its state in
// globals.
CommandLine ReadCommandLine(const std::string& command, const Args& args,
                            const std::vector<OptionDef>& defs);

// The value of a count option `option` written `text`, within low..high:
// digits, in groups of three with commas or without. Gives the empty
// text, or why it is refused, with the bounds in the Count form.
std::string ParseCount(const std::string& option, const std::string& text, long low, long high,
                       long& value);
