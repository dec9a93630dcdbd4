// Process utilities of the framework: environment, exit handlers, fatal
// errors, loading functions from other framework libraries, the string
// dictionary, and the host's pools of small blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "QELHostExport.h"

// Any thread. The value of `name`, or null when it is not set.
extern "C" QEL_HOST_API const char* QELGetEnv(const char* name);

// Runs `handler` once at normal process exit; `priority` is kept for
// compatibility and handlers run in the reverse order of registration.
// Any thread. Gives 0.
extern "C" QEL_HOST_API int QELCallOnExit(int (*handler)(int), int priority);

// Writes the message, source path and line to standard error and aborts.
// Any thread.
// Opens `path` for writing as fopen's "w" does (made with mode 0666 less
// the umask, or emptied), but never through a symbolic link in its last
// component: in a directory that others can write, a link planted under
// the name would make the writer create or overwrite the file it points
// to. Null when it cannot be opened, errno saying why (ELOOP for a link).
// Any thread.
QEL_HOST_API std::FILE* QELCreateFileNoFollow(const char* path);

[[noreturn]] QEL_HOST_API void QELFatalError(const char* message, const char* arg1,
                                             const char* arg2, const char* arg3,
                                             const char* sourcePath, int line);

// The result of a function lookup: its address, then a success mark
// (non-zero on success).
struct LibraryHandler {
  void* address;
  std::intptr_t success;
};

// Loads the framework library `library` (lib<library>.so, found on the
// loader's path, then beside the host library) and looks up `function`.
// A failure gives a null address and a zero mark. Any thread.
QEL_HOST_API LibraryHandler QELGetFunctionAddress(const char* library, const char* function,
                                                  const char* unused1 = nullptr, int unused2 = 0,
                                                  int unused3 = 1, int unused4 = 0);

// The interned copy of `text`: one pointer for equal texts, never freed.
// Null gives null. Any thread; a known text takes no exclusive lock.
QEL_HOST_API const char* AddStringInDico(const char* text, int unused = 1);
// As AddStringInDico, and stores in `*key` the key of the text that the
// dictionary keeps beside it (ComputeStringKey of all its bytes), so that a
// caller that keys interned texts need not hash them again. `*key` is
// unchanged for a null text. Any thread.
QEL_HOST_API const char* QELInternWithKey(const char* text, std::uint32_t* key);

// A well-mixed 32-bit key of the first `length` bytes of `text`; a negative
// length is replaced by strlen(text). Any thread.
QEL_HOST_API std::uint32_t ComputeStringKey(const char* text, int& length);

// A block of `size` bytes from the host's per-thread pools, for small
// objects made on one thread and freed on another, which then cost no heap
// call in steady state. Null when memory runs out, or when the test switch
// QELBaseUnknown::FailAllocation fails this allocation. Any thread.
QEL_HOST_API void* QELPoolAllocate(std::size_t size) noexcept;
// Gives back a block from QELPoolAllocate of the same `size`; null is
// ignored. Any thread.
QEL_HOST_API void QELPoolFree(void* block, std::size_t size) noexcept;
// The blocks taken from the pools so far, by every thread: each
// QELPoolAllocate and each class-level allocation of a QELBaseUnknown that
// a size class served (a bigger one is malloc's). Exact for the threads the
// caller has synchronized with. For measurements; any thread.
QEL_HOST_API std::uint64_t QELPoolTakes() noexcept;
