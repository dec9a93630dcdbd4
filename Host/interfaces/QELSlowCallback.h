/// @file
/// The slow-callback warning: with QEL_WARN_SLOW_MS=N in the environment when
/// the main application is made, every main-thread callback that runs longer
/// than N milliseconds writes one line to standard error, saying what ran,
/// for how long, and in which phase of the turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QELHostExport.h"

/// The threshold in nanoseconds, 0 while the warning is off. Set by the main
/// application's constructor, cleared by its destructor.
///
/// Memory ordering: read with relaxed loads; nothing else is published
/// through it.
QEL_HOST_API extern std::atomic<std::int64_t> QELSlowCallbackThresholdNs;

/// The monotonic clock the timer reads. Any thread.
/// @return The time in nanoseconds.
QEL_HOST_API std::int64_t QELSlowCallbackNowNs();
/// How many slow lines have been written so far. Main thread only.
/// @return Their count.
QEL_HOST_API std::uint64_t QELSlowCallbackLines();
/// Writes the line when the callback that began at `beginNs` ran past the
/// threshold, unless a callback nested in it wrote one since `linesAtBegin`
/// (one slow callback, one line). Main thread only.
/// @param beginNs When the callback began (QELSlowCallbackNowNs).
/// @param linesAtBegin QELSlowCallbackLines when it began.
/// @param what The kind of callback ("descriptor", "typed callback"...).
/// @param number Its number when it has one (a descriptor's); -1 for none.
/// @param name The name that identifies it; null for none.
QEL_HOST_API void QELSlowCallbackCheck(std::int64_t beginNs, std::uint64_t linesAtBegin,
                                       const char* what, long number, const char* name);

/// Times one main-thread callback: made just before it runs, with what will
/// run, and `End` just after. While the warning is off it costs one relaxed
/// load and a branch: it reads no clock and fills nothing. Main thread only.
class QELSlowCallbackTimer {
 public:
  /// Starts timing, while the warning is on.
  /// @param what The kind of callback, a literal.
  /// @param name The name of what runs, or a function that gives it, asked
  ///        only while the warning is on; copied (its first 47 bytes),
  ///        since the callback may destroy what owns it.
  /// @param number Its number when it has one; -1 for none.
  template <typename Name>
  QELSlowCallbackTimer(const char* what, const Name& name, long number = -1) {
    if (QELSlowCallbackThresholdNs.load(std::memory_order_relaxed) != 0) [[unlikely]] {
      if constexpr (std::is_invocable_v<const Name&>)
        Begin(what, name(), number);
      else
        Begin(what, name, number);
    }
  }
  /// Writes the line when the callback ran past the threshold.
  void End() const {
    if (_beginNs != 0) [[unlikely]]
      QELSlowCallbackCheck(_beginNs, _linesAtBegin, _what, _number, _named ? _name : nullptr);
  }

 private:
  void Begin(const char* what, const char* name, long number) {
    _what = what;
    _number = number;
    _named = name != nullptr;
    std::size_t i = 0;
    for (; _named && i + 1 < sizeof _name && name[i]; ++i) _name[i] = name[i];
    _name[i] = '\0';
    _linesAtBegin = QELSlowCallbackLines();
    _beginNs = QELSlowCallbackNowNs();
  }

  std::int64_t _beginNs = 0;  // 0 while the warning is off
  // Set by Begin only.
  std::uint64_t _linesAtBegin;
  const char* _what;  // a literal
  long _number;
  bool _named;
  char _name[48];
};
