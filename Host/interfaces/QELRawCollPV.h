// A growable list of untyped pointers, indexed from 1.
#pragma once

#include "QELHostExport.h"

// Not thread-safe: any thread, holding the caller's own lock around every
// call. Not copyable.
class QEL_HOST_API QELRawCollPV {
 public:
  explicit QELRawCollPV(int initialCapacity = 0);
  QELRawCollPV(const QELRawCollPV&) = delete;
  QELRawCollPV& operator=(const QELRawCollPV&) = delete;
  ~QELRawCollPV();

  // Appends `value`. Gives its position, or 0 when memory runs out.
  int Append(void* value);
  // The position (from 1) of the `occurrence`-th appearance of `value`, or 0.
  int Locate(const void* value, int occurrence = 1) const;
  // Removes the first appearance of `value`, keeping the order of the rest.
  // Gives its former position, or 0 when absent.
  int RemoveValue(const void* value);
  // The value at `position`, from 1 to Size(); null out of range.
  void* operator[](int position) const;
  int Size() const { return _size; }

 private:
  void** Items() { return _capacity == 1 ? &_one : _items; }
  void* const* Items() const { return _capacity == 1 ? &_one : _items; }

  // A list of one value, the usual case, keeps it in the object itself and
  // costs no allocation; a longer one lives in `_items` (capacity above 1).
  union {
    void* _one;
    void** _items;
  };
  int _size = 0;
  int _capacity = 1;
};
