// Environment, exit handlers, fatal errors and function lookup in
// framework libraries (the string dictionary is QELStringDico.cpp).
#include "QELUtilities.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "QELDiagnostics.h"
#include "QELPlatform.h"
#include "QELThreads.h"

// Thin entry points over the C library and the platform layer, which turn null arguments into a
// failure result instead of passing them on. Exit handlers share one mutex-guarded list, filled by
// QELCallOnExit and emptied by a single atexit callback. Library lookup keeps no state but the
// host's directory, found once.
const char* QELGetEnv(const char* name) {
  return name ? std::getenv(name) : nullptr;
}

namespace {

struct ExitHandlers {
  QELMutex mutex;
  std::vector<int (*)(int)> handlers QEL_GUARDED_BY(mutex);
  bool registered QEL_GUARDED_BY(mutex) = false;
};

ExitHandlers& Handlers() {
  static auto* handlers = new ExitHandlers;  // must outlive static destructors
  return *handlers;
}

// Takes the whole list under the mutex but calls the handlers after releasing it, so a handler can
// call QELCallOnExit without blocking on a lock its own thread holds.
void RunExitHandlers() {
  ExitHandlers& h = Handlers();
  std::vector<int (*)(int)> run;
  {
    QELMutexLock lock(h.mutex);
    run.swap(h.handlers);
  }
  // Last registered runs first: A then B run as B, A. Return values are ignored.
  for (auto it = run.rbegin(); it != run.rend(); ++it) (*it)(0);
}

}  // namespace

// The priority has no effect, and a handler added twice runs twice.
int QELCallOnExit(int (*handler)(int), int /*priority*/) {
  if (!handler) return -1;
  ExitHandlers& h = Handlers();
  QELMutexLock lock(h.mutex);
  h.handlers.push_back(handler);
  if (!h.registered) {
    h.registered = true;
    std::atexit(RunExitHandlers);
  }
  return 0;
}

std::FILE* QELCreateFileNoFollow(const char* path) {
  return path ? qelhost::CreateFileNoFollow(path) : nullptr;
}

// Never returns. A null argument drops out with its leading space, and since abort skips atexit
// callbacks, the registered exit handlers do not run.
void QELFatalError(const char* message, const char* arg1, const char* arg2, const char* arg3,
                   const char* sourcePath, int line) {
  QELDiagnosticLine(2, "QELFatalError: %s%s%s%s%s%s%s", message ? message : "(null)",
                    arg1 ? " " : "", arg1 ? arg1 : "", arg2 ? " " : "", arg2 ? arg2 : "",
                    arg3 ? " " : "", arg3 ? arg3 : "");
  QELDiagnosticLine(2, "  at %s, line %d", sourcePath ? sourcePath : "(unknown)", line);
  std::abort();
}

namespace {

// The directory that holds this host library, with its trailing '/'.
std::string HostDirectory() {
  const char* file = qelhost::FileHolding(reinterpret_cast<const void*>(&QELGetEnv));
  if (!file) return {};
  std::string path = file;
  const auto slash = path.rfind('/');
  // "/opt/q/libh.so" gives "/opt/q/"; a path without a slash gives an empty string, which makes
  // the caller skip its second attempt.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

LibraryHandler QELGetFunctionAddress(const char* library, const char* function,
                                     const char* /*unused1*/, int /*unused2*/, int /*unused3*/,
                                     int /*unused4*/) {
  LibraryHandler result{nullptr, 0};
  if (!library || !function || !*library) return result;
  const std::string file = std::string("lib") + library + ".so";
  void* handle = qelhost::OpenLibrary(file.c_str());
  if (!handle) {
    // Reached only when the loader's own search fails: "Foo" is tried as "libFoo.so", then beside
    // this library.
    static const std::string hostDirectory = HostDirectory();
    if (!hostDirectory.empty()) handle = qelhost::OpenLibrary((hostDirectory + file).c_str());
  }
  if (!handle) return result;
  // The library stays loaded: its functions may be called at any time.
  result.address = qelhost::LibrarySymbol(handle, function);
  result.success = result.address != nullptr;
  return result;
}
