// Functions of the main-thread library, which the host finds at run time by
// name instead of linking it.
#pragma once

#include "QELUtilities.h"

// The function `name` of libQELSysMainThreadMQ.so, or null.
template <typename F>
F QELMainThreadLibraryFunction(const char* name) {
  const LibraryHandler h = QELGetFunctionAddress("QELSysMainThreadMQ", name, nullptr, 0, 1, 0);
  return h.success ? reinterpret_cast<F>(h.address) : nullptr;
}
