// What `mtmq run` says while it runs: how many of its messages were
// delivered, at what rate, and how long it has left.
#pragma once

#include <cstdint>
#include <string>

class Progress {
 public:
  enum class Form {
    kNone,      // nothing (--quiet)
    kTerminal,  // one line on standard error, drawn over in place
    kLines,     // a line of its own on standard error each time
  };

  // The form that standard error calls for, unless `quiet`.
  static Form FormFor(bool quiet);

  // A run of `total` messages that started at `startNs` (NowNs). On a
  // terminal the line is drawn every quarter of a second from the first
  // second on, so that a short run draws none; else a line every 5
  // seconds. MTMQ_TEST_PROGRESS_MS, for tests, sets both times.
  Progress(Form form, long total, std::int64_t startNs);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Says that `delivered` messages were at `nowNs`, when a line is due.
  // Main thread only.
  void Update(long delivered, std::int64_t nowNs);
  // Clears the line drawn in place, if any. Main thread only.
  void End();

  // "1,234 of 5,000 messages delivered, 617/s, 6.1 s left".
  static std::string Text(long delivered, long total, std::int64_t elapsedNs);

 private:
  const Form _form;
  const long _total;
  const std::int64_t _startNs;
  std::int64_t _firstNs;  // from the start to the first line
  std::int64_t _everyNs;  // from one line to the next
  std::int64_t _lastNs = 0;
  bool _drawn = false;  // a line is on the terminal
};
