// A growable list of untyped pointers, indexed from 1.
#include "QELRawCollPV.h"

#include <cstdlib>
#include <cstring>

namespace {
// The first capacity outside the object: a list that outgrows one value
// is most often a short one.
constexpr int kFirstSpill = 8;
}  // namespace

QELRawCollPV::QELRawCollPV(int initialCapacity) : _one(nullptr) {
  if (initialCapacity > 1) {
    auto* items =
        static_cast<void**>(std::malloc(sizeof(void*) * static_cast<std::size_t>(initialCapacity)));
    // A failed allocation is not reported: the list stays at capacity 1, holding its single value
    // in _one, and Append tries the heap again when it outgrows that.
    if (items) {
      _items = items;
      _capacity = initialCapacity;
    }
  }
}

QELRawCollPV::~QELRawCollPV() {
  // Capacity above 1 is the mark that _items is a heap array. The values pointed to are not freed.
  if (_capacity > 1) std::free(_items);
}

int QELRawCollPV::Append(void* value) {
  if (_size == _capacity) {
    // Capacity goes from 1 to 8, then doubles: 16, 32 and so on.
    const int grown = _capacity == 1 ? kFirstSpill : _capacity * 2;
    const auto bytes = sizeof(void*) * static_cast<std::size_t>(grown);
    void** items = nullptr;
    if (_capacity == 1) {
      items = static_cast<void**>(std::malloc(bytes));
      if (items) items[0] = _one;
    } else {
      items = static_cast<void**>(std::realloc(_items, bytes));
    }
    // Zero means failure, since positions start at 1. A failed realloc leaves the old array valid,
    // so the list is unchanged.
    if (!items) return 0;
    _items = items;
    _capacity = grown;
  }
  Items()[_size++] = value;
  return _size;
}

int QELRawCollPV::Locate(const void* value, int occurrence) const {
  if (occurrence < 1) return 0;
  void* const* items = Items();
  // In A, B, A, asking for occurrence 2 of A returns 3.
  for (int i = 0; i < _size; ++i)
    if (items[i] == value && --occurrence == 0) return i + 1;
  return 0;
}

int QELRawCollPV::RemoveValue(const void* value) {
  const int position = Locate(value, 1);
  if (position == 0) return 0;
  void** items = Items();
  // Removing position 2 of 5 moves three pointers down one place, keeping the order.
  std::memmove(items + position - 1, items + position,
               sizeof(void*) * static_cast<std::size_t>(_size - position));
  --_size;
  return position;
}

void* QELRawCollPV::operator[](int position) const {
  return position >= 1 && position <= _size ? Items()[position - 1] : nullptr;
}
