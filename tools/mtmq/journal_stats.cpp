// What `mtmq journal stats` gathers and prints.
#include "journal_stats.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "escape.h"
#include "journal_check.h"
#include "session.h"

// Gathers sizes and counts per class and per queue while a journal is read, then prints them as
// aligned tables or as one JSON object. Add takes each message as the reader hands it over;
// PrintStats runs after the read, with the state and message totals from Outcome and the bytes,
// classes and queues from Stats. After a fault the figures cover the messages handed over before
// it.
void Stats::Add(const Message& m) {
  ClassStats& c = classes[std::string(m.className)];
  // The first message of a class sets the minimum outright, so this test must come before the
  // count goes up. Sizes 40 and then 24 give 40 and then 24.
  c.min = c.messages == 0 ? m.size : std::min(c.min, m.size);
  c.max = std::max(c.max, m.size);
  ++c.messages;
  c.total += m.size;
  bytes += m.size;
  // State 0 marks a BBRecord message, which belongs to no queue.
  if (m.state == 0) return;
  QueueStats& q = queues[std::string(m.queue)];
  // Positions start at 1 in each state, so a first message stands for a new state: states of 3 and
  // 2 messages give 2 states and 5 messages.
  if (m.position == 1) ++q.states;
  ++q.messages;
}

namespace {

// Rows of cells: the first column left-aligned, the others right-aligned.
void PrintTable(const std::vector<std::vector<std::string>>& rows) {
  // Needs at least one row, and none longer than the first; the callers put their headings there.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Each width is that of the column's longest cell, so the subtraction cannot wrap.
      const std::string pad(widths[i] - row[i].size(), ' ');
      line += i == 0 ? row[i] + pad : "  " + pad + row[i];
    }
    std::puts(line.c_str());
  }
}

}  // namespace

void PrintStats(const std::string& path, const Outcome& out, const Stats& stats, bool json) {
  const bool thr = out.kind == Kind::kThrMsgRecord;
  if (json) {
    std::string line = JsonHead(path, out);
    if (thr) line += ",\"states\":" + std::to_string(out.states);
    line += ",\"messages\":" + std::to_string(out.messages) +
            ",\"bytes\":" + std::to_string(stats.bytes) +
            (out.fault ? FaultJson(out.kind, *out.fault) : ClosingJson(out)) + ",\"classes\":[";
    const char* comma = "";
    for (const auto& [name, c] : stats.classes) {
      // The std::string in the middle is needed because two character pointers cannot be added.
      line += comma + std::string("{\"class\":") + JsonString(name) +
              ",\"messages\":" + std::to_string(c.messages) +
              ",\"total\":" + std::to_string(c.total) + ",\"min\":" + std::to_string(c.min) +
              ",\"max\":" + std::to_string(c.max) + "}";
      comma = ",";
    }
    line += "]";
    if (thr) {
      line += ",\"queues\":[";
      comma = "";
      for (const auto& [name, q] : stats.queues) {
        line += comma + std::string("{\"queue\":") + JsonString(name) +
                ",\"states\":" + std::to_string(q.states) +
                ",\"messages\":" + std::to_string(q.messages) + "}";
        comma = ",";
      }
      line += "]";
    }
    std::puts((line + "}").c_str());
    return;
  }
  std::string summary = std::string(KindName(out.kind)) + " journal: ";
  if (thr) summary += Plural(out.states, "state") + ", ";
  summary +=
      Plural(out.messages, "message") + ", " + Plural(static_cast<long>(stats.bytes), "byte");
  // With a fault the ending is left out; ProcessFile reports the fault on standard error after
  // this output.
  if (!out.fault) summary += ", " + Closing(out);
  std::puts(summary.c_str());
  if (!stats.classes.empty()) {
    std::vector<std::vector<std::string>> rows{{"class", "messages", "total", "min", "max"}};
    for (const auto& [name, c] : stats.classes)
      rows.push_back({name, Count(c.messages), Count(static_cast<long>(c.total)),
                      Count(static_cast<long>(c.min)), Count(static_cast<long>(c.max))});
    PrintTable(rows);
  }
  if (!stats.queues.empty()) {
    std::vector<std::vector<std::string>> rows{{"queue", "states", "messages"}};
    for (const auto& [name, q] : stats.queues)
      rows.push_back({name, Count(q.states), Count(q.messages)});
    PrintTable(rows);
  }
}
