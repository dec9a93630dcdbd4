/// @file
/// Typed messages of the typed main-thread queue, checked by the compiler: a
/// message class's type name comes from its C++ type, and its callbacks are
/// callables of that type.
#pragma once

#include <concepts>
#include <new>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "QELDiagnostics.h"
#include "ZYNSysMainThreadMsgQ.h"
#include "ZYNSysSharedPtr.h"

/// Base of a message class T whose type name is T's mangled name, written
/// `struct Ping : ZYNSysMessageOf<Ping> { ... };`. The name is the same in
/// every shared library of the process, and the queue matches names by their
/// contents, so one type posted in one library reaches the callbacks that
/// another registered for it. Any thread, as a Message.
template <typename T>
class ZYNSysMessageOf : public ZYNSysMainThreadMsgQ::Message {
 public:
  /// T's type name. Any thread.
  /// @return The name, which stays while T's library is loaded, and so
  ///         outlives T's messages.
  static const char* TypeName() { return typeid(T).name(); }

 protected:
  /// Makes the message with one reference, its maker's.
  ZYNSysMessageOf() : Message(TypeName()) {}
};

/// A message class of the typed layer: derived from ZYNSysMessageOf of
/// itself, so that its type name is its own and no other class's.
template <typename T>
concept ZYNSysTypedMessage = std::derived_from<T, ZYNSysMessageOf<T>>;

/// What a callback for T may be: callable with the message as `const T&`,
/// or with a shared pointer of its own (`ZYNSysSharedPtr<T>`), to keep it.
template <typename F, typename T>
concept ZYNSysTypedCallable =
    std::is_invocable_v<F&, const T&> || std::is_invocable_v<F&, ZYNSysSharedPtr<T>>;

/// The typed queue's operations for messages of class T: thin layers over
/// ZYNSysMainThreadMsgQ's Post, RegisterCB and UnregisterCB under T's type
/// name, with their results and their thread rules. The queue is
/// ZYNSysMainThreadMsgQ::Instance(), whose first call belongs on the main
/// thread; without a queue (before the main application is made) the
/// operations fail (E_FAIL, or a null callback).
///
/// Delivery: as the queue delivers (ZYNSysMainThreadMsgQ.h), with one more
/// check. Two different types can share a mangled name (types in anonymous
/// namespaces of two libraries), so a callback first converts the message to
/// T with dynamic_cast; a message that is not a T is not handed to the
/// callable, and one diagnostic line (QELDiagnostics.h: standard error, or
/// the application's handler) says so. libstdc++ compares the type_info of
/// a type of external linkage by name, so one such type in several
/// libraries converts; types of internal linkage never do.
template <ZYNSysTypedMessage T>
class ZYNSysTypedMsgQ {
 public:
  /// What RegisterCB gives and UnregisterCB takes.
  using Callback = ZYNSysMainThreadMsgQ::Callback;

  ZYNSysTypedMsgQ() = delete;

  /// Queues the message for the callbacks registered for T. Any thread.
  /// @param message The message; the reference it carries is dropped before
  ///        this returns, on every path, as Post does.
  /// @return Post's result (S_OK; E_FAIL for a null message or no callback
  ///         registered for T; the FIFO's result when it refuses), or
  ///         E_FAIL without a queue.
  static HRESULT Post(ZYNSysSharedPtr<T> message) {
    ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> posted(message);
    message.Reset();  // Post holds the only reference, as it would untyped
    ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::Instance();
    return queue ? queue->Post(std::move(posted)) : E_FAIL;
  }

  /// Makes a T from `arguments` with one of T's constructors (a message
  /// class, with its virtual destructor, is no aggregate) and posts it. Any
  /// thread.
  /// @param arguments What T's constructor takes.
  /// @return Post's result, or E_FAIL when the message cannot be allocated.
  template <typename... Arguments>
  requires std::constructible_from<T, Arguments...>
  static HRESULT PostNew(Arguments&&... arguments) {
    T* made = new (std::nothrow) T(std::forward<Arguments>(arguments)...);
    return made ? Post(ZYNSysSharedPtr<T>(made)) : E_FAIL;
  }

  /// Registers `callable` for T: a callback holding a copy of it is made and
  /// registered under T's type name. Each call makes a callback of its own,
  /// so two registrations of one callable are called twice per message. Any
  /// thread; the callable runs on the main thread, once per delivered
  /// message, and is destroyed with the callback, on the thread that drops
  /// the callback's last reference, where it must not call the queue.
  /// @param callable Moved in from an rvalue or copied from an lvalue; what
  ///        it refers to must live until the callback is withdrawn and its
  ///        last delivery has run.
  /// @return The callback, which UnregisterCB takes; null when it cannot be
  ///         made, there is no queue or RegisterCB refuses it.
  template <typename F>
  requires ZYNSysTypedCallable<std::decay_t<F>, T>
  static ZYNSysSharedPtr<Callback> RegisterCB(F&& callable) {
    ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::Instance();
    if (!queue) return {};
    auto* made = new (std::nothrow) TypedCallback<std::decay_t<F>>(std::forward<F>(callable));
    ZYNSysSharedPtr<Callback> callback(made);
    if (!callback || queue->RegisterCB(callback, ZYNSysMessageOf<T>::TypeName()) < 0) return {};
    return callback;
  }

  /// Withdraws a callback that RegisterCB gave. The callback is also
  /// withdrawn from every message still waiting. Any thread.
  /// @param callback The callback; the reference it carries is dropped.
  /// @return UnregisterCB's result under T's type name (S_OK when it was
  ///         registered and is removed, E_FAIL otherwise), or E_FAIL without
  ///         a queue.
  static HRESULT UnregisterCB(ZYNSysSharedPtr<Callback> callback) {
    ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::Instance();
    if (!queue) return E_FAIL;
    return queue->UnregisterCB(std::move(callback), ZYNSysMessageOf<T>::TypeName());
  }

 private:
  // Hands each message that is a T to the callable. Execute is main thread
  // only; the destructor runs where the last reference goes.
  template <typename F>
  class TypedCallback final : public Callback {
   public:
    explicit TypedCallback(F callable) : _callable(std::move(callable)) {}

    void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
      T* typed = dynamic_cast<T*>(message.Get());
      if (!typed) {
        QELDiagnosticLine(2,
                          "ZYNSysTypedMsgQ: a message of type name %s is not of its callback's "
                          "type; that callback was skipped.",
                          message->_typeName);
        return;
      }
      if constexpr (std::is_invocable_v<F&, const T&>) {
        _callable(std::as_const(*typed));
      } else {
        typed->AddRef();  // the callable's own reference
        _callable(ZYNSysSharedPtr<T>(typed));
      }
    }

   private:
    F _callable;
  };
};
