// A growable list of untyped pointers, indexed from 1.
#include "QELRawCollPV.h"

#include <cstdlib>
#include <cstring>

QELRawCollPV::QELRawCollPV(int initialCapacity) {
  if (initialCapacity > kInline) {
    auto* items =
        static_cast<void**>(std::malloc(sizeof(void*) * static_cast<std::size_t>(initialCapacity)));
    if (items) {
      _items = items;
      _capacity = initialCapacity;
    }
  }
}

QELRawCollPV::~QELRawCollPV() {
  if (_items != _inline) std::free(_items);
}

int QELRawCollPV::Append(void* value) {
  if (_size == _capacity) {
    const int grown = _capacity * 2;
    const auto bytes = sizeof(void*) * static_cast<std::size_t>(grown);
    void** items = nullptr;
    if (_items == _inline) {
      items = static_cast<void**>(std::malloc(bytes));
      if (items) std::memcpy(items, _inline, sizeof _inline);
    } else {
      items = static_cast<void**>(std::realloc(_items, bytes));
    }
    if (!items) return 0;
    _items = items;
    _capacity = grown;
  }
  _items[_size++] = value;
  return _size;
}

int QELRawCollPV::Locate(const void* value, int occurrence) const {
  if (occurrence < 1) return 0;
  for (int i = 0; i < _size; ++i)
    if (_items[i] == value && --occurrence == 0) return i + 1;
  return 0;
}

int QELRawCollPV::RemoveValue(const void* value) {
  const int position = Locate(value, 1);
  if (position == 0) return 0;
  std::memmove(_items + position - 1, _items + position,
               sizeof(void*) * static_cast<std::size_t>(_size - position));
  --_size;
  return position;
}

void* QELRawCollPV::operator[](int position) const {
  return position >= 1 && position <= _size ? _items[position - 1] : nullptr;
}
