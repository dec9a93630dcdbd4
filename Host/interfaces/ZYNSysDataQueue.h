/// @file
/// A first-in first-out queue of untyped pointers.
#pragma once

#include "QELHostExport.h"

/// A first-in first-out queue of untyped pointers, kept in a ring that
/// grows as needed. Not thread-safe: any thread, holding the caller's own
/// lock around every call.
class QEL_HOST_API ZYNSysDataQueue {
 public:
  ZYNSysDataQueue() = default;
  ZYNSysDataQueue(const ZYNSysDataQueue&) = delete;
  ZYNSysDataQueue& operator=(const ZYNSysDataQueue&) = delete;
  ~ZYNSysDataQueue();

  /// Puts a value at the back.
  /// @param value The value; the queue does not own what it points to.
  /// @return S_OK, or E_FAIL when memory runs out.
  HRESULT PushBack(void* value);
  /// Takes the oldest value out.
  /// @param value Receives the value; left alone when the queue is empty.
  /// @return S_OK, or E_FAIL when empty.
  HRESULT PopFront(void** value);
  /// The value at a position from the front.
  /// @param position From 0, the oldest.
  /// @return The value, or null out of range.
  void* operator[](int position) const;
  /// How many values wait.
  /// @return The count.
  int Count() const { return _count; }

 private:
  void** _ring = nullptr;
  int _capacity = 0;  // a power of two, or 0
  int _head = 0;
  int _count = 0;
};
