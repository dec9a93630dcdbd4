// A growable list of untyped pointers, indexed from 1.
#pragma once

#include "QELHostExport.h"

// Not thread-safe: the caller holds its own lock. Not copyable.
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
  static constexpr int kInline = 4;
  // The first few values live in the object itself, so that short lists,
  // the usual case, cost no allocation.
  void* _inline[kInline];
  void** _items = _inline;
  int _size = 0;
  int _capacity = kInline;
};
