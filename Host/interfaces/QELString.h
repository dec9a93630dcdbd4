// The host's string, as command names are given.
#pragma once

#include <string>

#include "QELHostExport.h"

// A plain value: the thread that owns it (each copy is its holder's).
class QEL_HOST_API QELString {
 public:
  QELString() = default;
  QELString(const char* text) : _text(text ? text : "") {}  // NOLINT: implicit by design
  const char* c_str() const { return _text.c_str(); }
  bool empty() const { return _text.empty(); }

 private:
  std::string _text;
};
