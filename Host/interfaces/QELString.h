/// @file
/// The host's string, as command names are given.
#pragma once

#include <cstddef>

#include "QELHostExport.h"

/// A plain value: the thread that owns it (each copy is its holder's).
///
/// Making or copying one never throws: a text of up to `kInline` bytes is
/// kept inside the object, so that the framework's own names (a command's)
/// cost no allocation; a longer one is copied with malloc, and when that
/// fails it is cut to its first `kInline` bytes.
class QEL_HOST_API QELString {
 public:
  /// The longest text kept inside the object, in bytes.
  static constexpr std::size_t kInline = 47;

  /// An empty string.
  QELString() noexcept { _inline[0] = '\0'; }
  /// A copy of `text`.
  /// @param text The text; null gives an empty string.
  QELString(const char* text) noexcept;  // NOLINT: implicit by design
  /// A copy of another string's text.
  /// @param other The string copied.
  QELString(const QELString& other) noexcept : QELString(other.c_str()) {}
  /// Takes a copy of another string's text.
  /// @param other The string copied.
  /// @return This string.
  QELString& operator=(const QELString& other) noexcept;
  ~QELString();

  /// The text.
  /// @return It, NUL-terminated, valid until the string changes or goes.
  const char* c_str() const noexcept { return _heap ? _heap : _inline; }
  /// Whether the text is empty.
  /// @return True when it is.
  bool empty() const noexcept { return c_str()[0] == '\0'; }

 private:
  void Assign(const char* text) noexcept;

  char* _heap = nullptr;  // a longer text, or null
  char _inline[kInline + 1];
};
