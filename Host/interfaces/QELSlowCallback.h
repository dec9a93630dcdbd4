// The slow-callback warning: with QEL_WARN_SLOW_MS=N in the environment when
// the main application is made, every main-thread callback that runs longer
// than N milliseconds writes one line to standard error, saying what ran,
// for how long, and in which phase of the turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "QELHostExport.h"

// The threshold in nanoseconds, 0 while the warning is off. Set by the main
// application's constructor, cleared by its destructor.
//
// Memory ordering: read with relaxed loads; nothing else is published
// through it.
QEL_HOST_API extern std::atomic<std::int64_t> QELSlowCallbackThresholdNs;

// The monotonic clock the timer reads, in nanoseconds. Any thread.
QEL_HOST_API std::int64_t QELSlowCallbackNowNs();
// Writes the line when the callback that began at `beginNs` ran past the
// threshold: `what` is the kind of callback ("descriptor", "typed
// callback"...), `number` its number when it has one (a descriptor's; -1:
// none), `name` the name that identifies it (null: none). Main thread only.
QEL_HOST_API void QELSlowCallbackCheck(std::int64_t beginNs, const char* what, long number,
                                       const char* name);

// Times one main-thread callback: made just before it runs, with what will
// run (the name is copied, since the callback may destroy what owns it),
// and `End` just after. While the warning is off it costs one relaxed load
// and reads no clock. Main thread only.
class QELSlowCallbackTimer {
 public:
  QELSlowCallbackTimer(const char* what, const char* name, long number = -1)
      : _beginNs(QELSlowCallbackThresholdNs.load(std::memory_order_relaxed) != 0
                     ? QELSlowCallbackNowNs()
                     : 0) {
    if (_beginNs != 0) Name(what, name, number);
  }
  void End() const {
    if (_beginNs != 0) QELSlowCallbackCheck(_beginNs, _what, _number, _named ? _name : nullptr);
  }

 private:
  void Name(const char* what, const char* name, long number) {
    _what = what;
    _number = number;
    _named = name != nullptr;
    for (std::size_t i = 0; _named && i + 1 < sizeof _name && name[i]; ++i) _name[i] = name[i];
  }

  std::int64_t _beginNs;
  const char* _what = nullptr;  // a literal
  long _number = -1;
  bool _named = false;
  char _name[48] = {};
};
