/// @file
/// Private main-thread queues whose messages reach a plain function.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessage.h"

class QELMainThreadMessageQueue;

extern "C" {
/// The client's function, called on the main thread with each message of
/// its queue, which the queue holds for the call (AddRef to keep it).
typedef void (*QELMTMQCallback)(QELThrMessage* message);

/// Makes a private main-thread queue, reacting from the main loop, whose
/// messages reach `callback` on the main thread, in the order put (a batch,
/// under the batch policy, one message at a time). The subscriber owns the
/// queue: QELMTMQRemoveAll ends both. Main thread only.
/// @param callback The client's function; null is given nothing.
/// @param subscriber Receives the subscriber command (when not null; null
///        when it could not be made).
/// @return The queue, or null when it could not be made.
QEL_SYS_API QELMainThreadMessageQueue* QELMTMQAbonne(QELMTMQCallback callback,
                                                     QELCommand** subscriber);
/// Ends a subscription: the subscriber is destroyed at the end of the
/// transaction and takes its queue down with it, with the messages still
/// waiting in it. Until then (the rest of this turn, or the next turn when
/// called outside one) the queue still delivers. Main thread only.
/// @param subscriber The subscriber command; null does nothing.
QEL_SYS_API void QELMTMQRemoveAll(QELCommand* subscriber);
}
