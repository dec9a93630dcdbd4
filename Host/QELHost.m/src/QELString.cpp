// The host's string: short texts inline, longer ones on the malloc heap.
#include "QELString.h"

#include <cstdlib>
#include <cstring>

QELString::QELString(const char* text) noexcept {
  Assign(text);
}

QELString& QELString::operator=(const QELString& other) noexcept {
  if (this != &other) {
    std::free(_heap);
    _heap = nullptr;
    Assign(other.c_str());
  }
  return *this;
}

QELString::~QELString() {
  std::free(_heap);
}

void QELString::Assign(const char* text) noexcept {
  if (!text) text = "";
  const std::size_t length = std::strlen(text);
  if (length > kInline) {
    _heap = static_cast<char*>(std::malloc(length + 1));
    if (_heap) {
      std::memcpy(_heap, text, length + 1);
      _inline[0] = '\0';
      return;
    }
  }
  const std::size_t kept = length > kInline ? kInline : length;
  std::memcpy(_inline, text, kept);
  _inline[kept] = '\0';
}
