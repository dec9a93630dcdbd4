// The host's string, as command names are given.
#pragma once

#include <cstddef>

#include "QELHostExport.h"

// A plain value: the thread that owns it (each copy is its holder's).
//
// Making or copying one never throws: a text of up to `kInline` bytes is
// kept inside the object, so that the framework's own names (a command's)
// cost no allocation; a longer one is copied with malloc, and when that
// fails it is cut to its first `kInline` bytes.
class QEL_HOST_API QELString {
 public:
  static constexpr std::size_t kInline = 47;

  QELString() noexcept { _inline[0] = '\0'; }
  QELString(const char* text) noexcept;  // NOLINT: implicit by design
  QELString(const QELString& other) noexcept : QELString(other.c_str()) {}
  QELString& operator=(const QELString& other) noexcept;
  ~QELString();

  const char* c_str() const noexcept { return _heap ? _heap : _inline; }
  bool empty() const noexcept { return c_str()[0] == '\0'; }

 private:
  void Assign(const char* text) noexcept;

  char* _heap = nullptr;  // a longer text, or null
  char _inline[kInline + 1];
};
