// Diagnostic lines: to the application's handler when it set one, else to
// their streams.
#include "QELDiagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "QELThreads.h"

namespace {

// The handler, read for each line under the read lock, so that a handler
// replaced is never called once its replacement returns.
struct Route {
  QELResourceLock lock{0};
  QELDiagnosticHandler handler QEL_GUARDED_BY(lock) = nullptr;
  void* data QEL_GUARDED_BY(lock) = nullptr;
};

Route& TheRoute() {
  static auto* route = new Route;  // lives until the process ends, for lines at exit
  return *route;
}

// Set while the calling thread runs the handler: its own lines then go to
// their streams, and the read lock is not taken twice.
thread_local bool tInHandler = false;

void Write(int stream, const char* line) {
  std::FILE* out = stream == 1 ? stdout : stderr;
  std::fputs(line, out);
  std::fflush(out);
}

}  // namespace

void QELSetDiagnosticHandler(QELDiagnosticHandler handler, void* data) {
  Route& route = TheRoute();
  QELWriteLock lock(route.lock);
  route.handler = handler;
  route.data = handler ? data : nullptr;
}

void QELDiagnosticLine(int stream, const char* format, ...) {
  // The line with its newline, in one piece, so that it reaches the stream
  // in one write; a longer one than the buffer is written from the heap,
  // or cut when there is no memory.
  char small[512];
  char* line = small;
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small - 1, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  std::size_t size = static_cast<std::size_t>(length);
  if (size >= sizeof small - 1) {
    if (auto* big = static_cast<char*>(std::malloc(size + 2))) {
      std::vsnprintf(big, size + 1, format, again);
      line = big;
    } else {
      size = sizeof small - 2;
    }
  }
  va_end(again);

  bool handled = false;
  if (!tInHandler) {
    Route& route = TheRoute();
    QELReadLock lock(route.lock);
    if (route.handler) {
      tInHandler = true;
      route.handler(stream, line, route.data);
      tInHandler = false;
      handled = true;
    }
  }
  if (!handled) {
    line[size] = '\n';
    line[size + 1] = '\0';
    Write(stream, line);
  }
  if (line != small) std::free(line);
}
