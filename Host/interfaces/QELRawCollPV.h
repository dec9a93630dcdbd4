/// @file
/// A growable list of untyped pointers, indexed from 1.
#pragma once

#include "QELHostExport.h"

/// A growable list of untyped pointers, indexed from 1; the values are the
/// caller's. Not thread-safe: any thread, holding the caller's own lock
/// around every call. Not copyable.
class QEL_HOST_API QELRawCollPV {
 public:
  /// Makes an empty list.
  /// @param initialCapacity Room to make at once, in values.
  explicit QELRawCollPV(int initialCapacity = 0);
  QELRawCollPV(const QELRawCollPV&) = delete;
  QELRawCollPV& operator=(const QELRawCollPV&) = delete;
  ~QELRawCollPV();

  /// Appends `value`.
  /// @param value The value.
  /// @return Its position, or 0 when memory runs out.
  int Append(void* value);
  /// Finds an appearance of `value`.
  /// @param value The value.
  /// @param occurrence Which appearance, from 1.
  /// @return Its position (from 1), or 0.
  int Locate(const void* value, int occurrence = 1) const;
  /// Removes the first appearance of `value`, keeping the order of the rest.
  /// @param value The value.
  /// @return Its former position, or 0 when absent.
  int RemoveValue(const void* value);
  /// The value at `position`.
  /// @param position From 1 to Size().
  /// @return The value; null out of range.
  void* operator[](int position) const;
  /// The values held.
  /// @return Their count.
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
