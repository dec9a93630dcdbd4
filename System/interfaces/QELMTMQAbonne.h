// Private main-thread queues whose messages reach a plain function.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessage.h"

class QELMainThreadMessageQueue;

extern "C" {
// The client's function, called with each message of its queue.
typedef void (*QELMTMQCallback)(QELThrMessage* message);

// Makes a private main-thread queue, reacting from the main loop, whose
// messages reach `callback` on the main thread. Stores the subscriber
// command through `subscriber` (when not null; null when it could not be
// made). Gives the queue, or null. Main thread only.
QEL_SYS_API QELMainThreadMessageQueue* QELMTMQAbonne(QELMTMQCallback callback,
                                                     QELCommand** subscriber);
// Ends a subscription: the subscriber is destroyed at the end of the
// transaction and takes its queue down with it. Null does nothing. Main thread only.
QEL_SYS_API void QELMTMQRemoveAll(QELCommand* subscriber);
}
