// What `mtmq run` says while it runs.
#include "progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "session.h"

// Turns a clock reading and a delivered count into a throttled status line on standard error.
// Update may be called on every turn of the loop, as its time checks drop the calls that come too
// early; End then wipes what the terminal form left.
Progress::Form Progress::FormFor(bool quiet) {
  if (quiet) return Form::kNone;
  return isatty(2) != 0 ? Form::kTerminal : Form::kLines;
}

Progress::Progress(Form form, long total, std::int64_t startNs)
    : _form(form),
      _total(total),
      _startNs(startNs),
      _firstNs(form == Form::kTerminal ? 1'000'000'000 : 5'000'000'000),
      _everyNs(form == Form::kTerminal ? 250'000'000 : 5'000'000'000) {
  if (const char* ms = std::getenv("MTMQ_TEST_PROGRESS_MS"))
    _firstNs = _everyNs = std::atoll(ms) * 1'000'000;
}

std::string Progress::Text(long delivered, long total, std::int64_t elapsedNs) {
  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  // The average since the start, not the current speed: 1,234 messages in 2 s give 617/s, and the
  // 3,766 left of 5,000 then take 6.1 s.
  const double rate = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
  std::string text = Count(delivered) + " of " + Count(total) + " messages delivered, " +
                     Count(static_cast<long>(rate)) + "/s, ";
  // Also keeps the division below from a zero rate.
  if (rate <= 0) return text + "time left unknown";
  const double left = static_cast<double>(total - delivered) / rate;
  return text + Duration(static_cast<std::int64_t>(left * 1e9)) + " left";
}

void Progress::Update(long delivered, std::int64_t nowNs) {
  if (_form == Form::kNone || nowNs - _startNs < _firstNs) return;
  // Zero means no line yet, so the first waits for _firstNs alone.
  if (_lastNs != 0 && nowNs - _lastNs < _everyNs) return;
  _lastNs = nowNs;
  const std::string text = Text(delivered, _total, nowNs - _startNs);
  if (_form == Form::kTerminal) {
    // Back to the line's start, then the text and the rest of the old one cleared.
    std::fprintf(stderr, "\r  %s\033[K", text.c_str());
    _drawn = true;
  } else {
    std::fprintf(stderr, "mtmq: run: %s\n", text.c_str());
  }
  std::fflush(stderr);
}

void Progress::End() {
  // Stays false for kLines, whose finished lines must remain.
  if (!_drawn) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  _drawn = false;
}
