// What `mtmq journal stats` gathers from the messages and prints per file.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "journal_reader.h"

struct ClassStats {
  long messages = 0;
  unsigned long long total = 0;
  std::size_t min = 0;
  std::size_t max = 0;
};

struct QueueStats {
  long states = 0;
  long messages = 0;
};

// Sizes by class and, for a ThrMsgRecord journal, states by queue.
struct Stats {
  std::map<std::string, ClassStats> classes;
  std::map<std::string, QueueStats> queues;
  unsigned long long bytes = 0;

  void Add(const Message& m);
};

// A summary line, then a table by class and one by queue; with `json`, the
// file's object.
void PrintStats(const std::string& path, const Outcome& out, const Stats& stats, bool json);
