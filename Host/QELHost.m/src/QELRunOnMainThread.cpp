// The host's side of QELRunOnMainThread: the messenger job that runs a
// closure, the dropper that ends one without running it, and the send.
#include "QELRunOnMainThread.h"

#include <cxxabi.h>

#include <exception>

#include "QELDiagnostics.h"
#include "QELThrWinMessenger.h"
#include "QELUtilities.h"

namespace {

using qelhost::MainThreadClosure;

// Destroys the closure's callable without running it and frees its block:
// on the calling thread for a closure that was refused, and, as the
// messenger's dropper, on the main thread for one still queued when the
// application ends.
void DropClosure(void* data) {
  auto* closure = static_cast<MainThreadClosure*>(data);
  closure->operation(closure, false);
  QELPoolFree(closure, sizeof *closure);
}

// The messenger job of every closure: runs its callable once, then ends it
// and frees its block. An exception from the callable stops here, with one
// line, so that the loop goes on with the next job. Main thread only.
void RunClosure(void* data) {
  auto* closure = static_cast<MainThreadClosure*>(data);
  // Frees the block on every way out, a cancelled thread's unwinding too.
  struct Free {
    MainThreadClosure* block;
    ~Free() { QELPoolFree(block, sizeof *block); }
  };
  const Free free{closure};
  try {
    closure->operation(closure, true);
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread must go on unwinding
  } catch (const std::exception& e) {
    QELDiagnosticLine(2, "QELRunOnMainThread: the callable threw: %s", e.what());
  } catch (...) {
    QELDiagnosticLine(2, "QELRunOnMainThread: the callable threw: %s", "an unknown exception");
  }
}

// Registered as the host library loads, before any closure can be queued.
[[maybe_unused]] const bool gDropperSet =
    QELThrWinMessenger::SetDropper(&RunClosure, &DropClosure) == 0;

}  // namespace

int qelhost::SendClosure(MainThreadClosure* closure) noexcept {
  QELThrWinMessenger* messenger = QELThrWinInit(nullptr);
  if (messenger && messenger->Send(closure, &RunClosure) == 0) return 0;
  DropClosure(closure);
  return -1;
}
