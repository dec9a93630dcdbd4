/// @file
/// Runs a closure on the main thread: QELRunOnMainThread takes a callable,
/// move-only ones included, and runs it once on the main application's loop.
#pragma once

#include <concepts>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "QELHostExport.h"
#include "QELUtilities.h"

/// What QELRunOnMainThread takes: a callable with no arguments, kept as its
/// decayed type, moved in from an rvalue or copied from an lvalue, and
/// called once as an rvalue.
template <typename F>
concept QELMainThreadCallable =
    std::is_invocable_v<std::decay_t<F>> && std::constructible_from<std::decay_t<F>, F>;

namespace qelhost {

// The block that carries one callable to the main thread: one 64-byte block
// of the host's pools, so that it costs no heap call in steady state. The
// callable sits in `storage` when it fits there (kInlineBytes, aligned to
// 16 bytes at most); a larger one sits on the heap, its address in
// `storage`. The block is the messenger job's data, and whoever ends the
// callable frees it.
struct MainThreadClosure {
  // Calls the callable once when `run`, then destroys it, also when the
  // call throws.
  using Operation = void (*)(MainThreadClosure* closure, bool run);
  static constexpr std::size_t kInlineBytes = 56;

  alignas(16) unsigned char storage[kInlineBytes];
  Operation operation;
};
static_assert(sizeof(MainThreadClosure) == 64);

template <typename Callable>
inline constexpr bool kClosureInline = sizeof(Callable) <= MainThreadClosure::kInlineBytes &&
                                       alignof(Callable) <= alignof(MainThreadClosure);

template <typename Callable>
void OperateClosure(MainThreadClosure* closure, bool run) {
  Callable* callable = nullptr;
  if constexpr (kClosureInline<Callable>)
    callable = std::launder(reinterpret_cast<Callable*>(closure->storage));
  else
    callable = *std::launder(reinterpret_cast<Callable**>(closure->storage));
  // Ends the callable on every way out, a throw from its call included.
  struct End {
    Callable* held;
    ~End() {
      if constexpr (kClosureInline<Callable>)
        held->~Callable();
      else
        delete held;
    }
  };
  const End end{callable};
  if (run) static_cast<void>(std::move(*callable)());
}

// Puts a Callable made from `callable` into `closure`, a block from the
// pools, with its operation. False when the heap has no room for a large
// one: `callable` is then untouched. An exception from the Callable's
// constructor frees the block and reaches the caller. Any thread.
template <typename Callable, typename F>
bool HoldInClosure(MainThreadClosure* closure, F&& callable) {
  try {
    if constexpr (kClosureInline<Callable>) {
      ::new (static_cast<void*>(closure->storage)) Callable(std::forward<F>(callable));
    } else {
      Callable* held = new (std::nothrow) Callable(std::forward<F>(callable));
      if (!held) return false;
      ::new (static_cast<void*>(closure->storage)) Callable*(held);
    }
  } catch (...) {
    QELPoolFree(closure, sizeof *closure);
    throw;
  }
  closure->operation = &OperateClosure<Callable>;
  return true;
}

// Queues `closure`, with its callable and operation in place, on the main
// application's messenger. Gives 0, or -1 when there is no main
// application or its messenger refuses the job (the application is ending
// or has ended, or memory ran out): the callable is then destroyed here,
// not run, and the block freed. Any thread.
QEL_HOST_API int SendClosure(MainThreadClosure* closure) noexcept;

}  // namespace qelhost

/// Runs `callable` once on the main thread, through the main application's
/// messenger: after every earlier call and every earlier messenger job from
/// the same thread, on a turn of the loop after this returns (a loop nested
/// in a callable runs later closures too, as it runs later jobs). The
/// callable is destroyed on the main thread once it has run. A callable of
/// up to 56 bytes, aligned to 16 at most, costs no heap call in steady
/// state; a larger one costs one allocation.
///
/// An exception from the callable does not reach the loop: it ends there,
/// with one diagnostic line (QELDiagnostics.h), and the next job runs. One
/// from moving or copying the callable in reaches the caller, with nothing
/// queued. A closure queued but not run when the application ends is
/// destroyed without running, on the main thread, as the application ends.
/// Any thread.
/// @param callable The closure, moved in from an rvalue or copied from an
///        lvalue; what it refers to must live until it has run.
/// @return 0, or -1 when it cannot be queued: there is no main application,
///         the application is ending or has ended, or memory ran out; the
///         callable is then never run, and its copy is destroyed on the
///         calling thread before this returns.
template <QELMainThreadCallable F>
int QELRunOnMainThread(F&& callable) {
  using Callable = std::decay_t<F>;
  auto* closure =
      static_cast<qelhost::MainThreadClosure*>(QELPoolAllocate(sizeof(qelhost::MainThreadClosure)));
  if (!closure || !qelhost::HoldInClosure<Callable>(closure, std::forward<F>(callable))) {
    QELPoolFree(closure, sizeof(qelhost::MainThreadClosure));
    [[maybe_unused]] const Callable refused(std::forward<F>(callable));
    return -1;
  }
  return qelhost::SendClosure(closure);
}
