/// @file
/// Private main-thread queues whose messages reach a function together with
/// data of the client's, or a callable of the client's.
#pragma once

#include <concepts>
#include <new>
#include <type_traits>
#include <utility>

#include "QELCommand.h"
#include "QELMTMQAbonne.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessage.h"

class QELMainThreadMessageQueue;

extern "C" {
/// The client's function, called on the main thread with each message of
/// its queue (held by the queue for the call) and the data given when it
/// subscribed.
typedef void (*QELMTMQDataCallback)(QELThrMessage* message, void* data);
/// Frees the client's data when its subscription ends, on the main thread.
typedef void (*QELMTMQDataRelease)(void* data);

/// QELMTMQAbonne with data: makes a private main-thread queue, reacting from
/// the main loop, whose messages reach `callback` with `data` on the main
/// thread; the same queue, batch policy, failures and end
/// (QELMTMQRemoveAll) as QELMTMQAbonne. Main thread only.
/// @param callback The client's function; null is given nothing.
/// @param data Given to each call; it stays the client's, and must live
///        until the subscriber is destroyed.
/// @param subscriber Receives the subscriber command (when not null; null
///        when it could not be made).
/// @return The queue, or null when it could not be made.
QEL_SYS_API QELMainThreadMessageQueue* QELMTMQAbonneWithData(QELMTMQDataCallback callback,
                                                             void* data, QELCommand** subscriber);
/// QELMTMQAbonneWithData, with the data the subscription's. Main thread
/// only; `release` runs there.
/// @param callback The client's function; null is given nothing.
/// @param data Given to each call; the subscription's from then on.
/// @param release Frees the data once, after the queue is down when the
///        subscriber is destroyed, or before this returns when no
///        subscriber could be made; null frees nothing.
/// @param subscriber Receives the subscriber command (when not null; null
///        when it could not be made).
/// @return The queue, or null when it could not be made.
QEL_SYS_API QELMainThreadMessageQueue* QELMTMQAbonneWithOwnedData(QELMTMQDataCallback callback,
                                                                  void* data,
                                                                  QELMTMQDataRelease release,
                                                                  QELCommand** subscriber);
}

/// What QELMTMQAbonneWithData takes as a callable: called with each message.
template <typename F>
concept QELMTMQMessageCallable = requires(std::decay_t<F>& callable, QELThrMessage* message) {
  callable(message);
};

/// QELMTMQAbonne with a callable: a copy of `callable` is called with each
/// message on the main thread, and destroyed with the subscriber, after its
/// queue, or before this returns when no subscriber could be made. Main
/// thread only.
/// @param callable The callable, moved in from an rvalue or copied from an
///        lvalue; what it refers to must live until the subscriber is
///        destroyed.
/// @param subscriber Receives the subscriber command (when not null; null
///        when it could not be made).
/// @return The queue, or null when it could not be made; null for both
///         when the copy cannot be allocated.
template <QELMTMQMessageCallable F>
QELMainThreadMessageQueue* QELMTMQAbonneWithData(F&& callable, QELCommand** subscriber) {
  using Callable = std::decay_t<F>;
  auto* held = new (std::nothrow) Callable(std::forward<F>(callable));
  if (!held) {
    if (subscriber) *subscriber = nullptr;
    return nullptr;
  }
  return QELMTMQAbonneWithOwnedData(
      [](QELThrMessage* message, void* data) { (*static_cast<Callable*>(data))(message); }, held,
      [](void* data) { delete static_cast<Callable*>(data); }, subscriber);
}
