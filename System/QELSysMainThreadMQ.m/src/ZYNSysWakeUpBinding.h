// The typed queue's wake-up: the job it sends through the main-thread
// messenger, and what that job runs.
#pragma once

#include <cstdint>

#include "QELHostExport.h"

// The function the messenger runs on the main thread, and its context.
// Each wake-up carries the binding's serial number, not the context, so a
// wake-up that arrives after the binding is gone (or after another binding
// took the same address) finds nothing and does nothing.
class ZYNSysWakeUpBinding {
 public:
  using Function = void (*)(void*);

  // Null for a null function, or while there is no messenger. Any thread.
  static ZYNSysWakeUpBinding* Create(Function function, void* context);
  ZYNSysWakeUpBinding(const ZYNSysWakeUpBinding&) = delete;
  ZYNSysWakeUpBinding& operator=(const ZYNSysWakeUpBinding&) = delete;
  ~ZYNSysWakeUpBinding();

  // Sends one wake-up. S_OK, or E_FAIL when the messenger refuses. Any thread.
  HRESULT Wake();

 private:
  ZYNSysWakeUpBinding() = default;
  // The messenger's job: runs the binding of that serial, if it still exists.
  static void Deliver(void* serial);

  Function _function = nullptr;
  void* _context = nullptr;
  std::uintptr_t _serial = 0;
};
