// Functions of other framework libraries, looked up once per process.
#pragma once

#include "QELUtilities.h"

// Looks `function` up in `library` the first time only: `pending` is
// cleared before the lookup, which is never retried, whether it succeeded
// or not. Gives the cached address, null when the lookup failed. The
// thread of its callers: the main thread, or, for the backbone's hooks in
// a process without a main application, the external application's
// thread, which then stands in for it; one thread at a time either way,
// since `pending` and `cached` are plain.
template <typename F>
F QELLookUpOnce(int& pending, F& cached, const char* library, const char* function) {
  if (pending) {
    pending = 0;
    const LibraryHandler h = QELGetFunctionAddress(library, function, nullptr, 0, 1, 0);
    if (h.success && h.address) cached = reinterpret_cast<F>(h.address);
  }
  return cached;
}
