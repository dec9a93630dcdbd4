/// @file
/// Process utilities of the framework: environment, exit handlers, fatal
/// errors, loading functions from other framework libraries, the string
/// dictionary, and the host's pools of small blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "QELHostExport.h"

/// The value of an environment variable. Any thread.
/// @param name The variable's name; null gives null.
/// @return Its value, or null when it is not set.
extern "C" QEL_HOST_API const char* QELGetEnv(const char* name);

/// Runs `handler` once at normal process exit; handlers run in the reverse
/// order of registration. Any thread.
/// @param handler Called with 0 at exit.
/// @param priority Kept for compatibility; not used.
/// @return 0, or -1 for a null handler.
extern "C" QEL_HOST_API int QELCallOnExit(int (*handler)(int), int priority);

/// Opens `path` for writing as fopen's "w" does (made with mode 0666 less
/// the umask, or emptied), but never through a symbolic link in its last
/// component: in a directory that others can write, a link planted under
/// the name would make the writer create or overwrite the file it points
/// to. Any thread.
/// @param path The file.
/// @return The stream, the caller's to close; null when it cannot be
///         opened, errno saying why (ELOOP for a link).
QEL_HOST_API std::FILE* QELCreateFileNoFollow(const char* path);

/// Writes the message, source path and line to standard error, in two
/// diagnostic lines, and aborts. Any thread.
/// @param message What went wrong.
/// @param arg1 A detail written after it; null for none.
/// @param arg2 Another; null for none.
/// @param arg3 Another; null for none.
/// @param sourcePath The source file that gave up.
/// @param line Its line.
[[noreturn]] QEL_HOST_API void QELFatalError(const char* message, const char* arg1,
                                             const char* arg2, const char* arg3,
                                             const char* sourcePath, int line);

/// The result of a function lookup: its address, then a success mark.
struct LibraryHandler {
  void* address;          ///< the function, or null
  std::intptr_t success;  ///< non-zero on success
};

/// Loads the framework library `library` (lib<library>.so, found on the
/// loader's path, then beside the host library), keeps it loaded, and looks
/// up `function`. Any thread.
/// @param library The library's name, without "lib" and ".so".
/// @param function The function's name.
/// @param unused1 Not used.
/// @param unused2 Not used.
/// @param unused3 Not used.
/// @param unused4 Not used.
/// @return The address and a success mark; a failure gives a null address
///         and a zero mark.
QEL_HOST_API LibraryHandler QELGetFunctionAddress(const char* library, const char* function,
                                                  const char* unused1 = nullptr, int unused2 = 0,
                                                  int unused3 = 1, int unused4 = 0);

/// The interned copy of `text`: one pointer for equal texts, never freed.
/// Any thread; a known text takes no exclusive lock.
/// @param text The text; null gives null.
/// @param unused Not used.
/// @return The interned copy, kept for the life of the process.
QEL_HOST_API const char* AddStringInDico(const char* text, int unused = 1);
/// As AddStringInDico, and gives the key of the text that the dictionary
/// keeps beside it, so that a caller that keys interned texts need not hash
/// them again. Any thread.
/// @param text The text; null gives null.
/// @param key Receives ComputeStringKey of all its bytes; unchanged for a
///        null text.
/// @return The interned copy.
QEL_HOST_API const char* QELInternWithKey(const char* text, std::uint32_t* key);

/// A well-mixed 32-bit key of the first `length` bytes of `text`. Any thread.
/// @param text The text.
/// @param length How many bytes; a negative length is replaced by
///        strlen(text).
/// @return The key.
QEL_HOST_API std::uint32_t ComputeStringKey(const char* text, int& length);

/// A block from the host's per-thread pools, for small objects made on one
/// thread and freed on another, which then cost no heap call in steady
/// state. Any thread.
/// @param size Its size in bytes.
/// @return The block, the caller's until QELPoolFree; null when memory runs
///         out, or when the test switch QELBaseUnknown::FailAllocation fails
///         this allocation.
QEL_HOST_API void* QELPoolAllocate(std::size_t size) noexcept;
/// Gives back a block from QELPoolAllocate, on any thread. Any thread.
/// @param block The block; null is ignored.
/// @param size The size it was allocated with.
QEL_HOST_API void QELPoolFree(void* block, std::size_t size) noexcept;
/// The blocks taken from the pools so far, by every thread: each
/// QELPoolAllocate and each class-level allocation of a QELBaseUnknown that
/// a size class served (a bigger one is malloc's). For measurements; any
/// thread.
/// @return Their count, exact for the threads the caller has synchronized
///         with.
QEL_HOST_API std::uint64_t QELPoolTakes() noexcept;
