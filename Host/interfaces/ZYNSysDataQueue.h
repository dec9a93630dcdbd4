// A first-in first-out queue of untyped pointers.
#pragma once

#include "QELHostExport.h"

// Not thread-safe: any thread, holding the caller's own lock around every
// call.
class QEL_HOST_API ZYNSysDataQueue {
 public:
  ZYNSysDataQueue() = default;
  ZYNSysDataQueue(const ZYNSysDataQueue&) = delete;
  ZYNSysDataQueue& operator=(const ZYNSysDataQueue&) = delete;
  ~ZYNSysDataQueue();

  // Gives S_OK, or E_FAIL when memory runs out.
  HRESULT PushBack(void* value);
  // Takes the oldest value out. Gives S_OK, or E_FAIL when empty (then
  // `*value` is left alone).
  HRESULT PopFront(void** value);
  // The value at `position` from the front, from 0; null out of range.
  void* operator[](int position) const;
  int Count() const { return _count; }

 private:
  void** _ring = nullptr;
  int _capacity = 0;  // a power of two, or 0
  int _head = 0;
  int _count = 0;
};
