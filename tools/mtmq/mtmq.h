// The subcommands of mtmq, and what they share.
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::string>;

// Each gives the process's exit status: 0 only when everything checked holds.
int RunCommand(const Args& args);
int ReplayCommand(const Args& args);
int JournalCommand(const Args& args);

// One line on standard error, then status 2: a usage or input error.
int Fail(const std::string& message);
