// Event-loop descriptor hooks that drain thread message queues on the main thread.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessageQueue.h"

extern "C" {
// Watches `descriptor` with the event loop under the main-thread
// subscription command: mode 0 drains `queue` whenever the descriptor is
// ready, mode 1 watches without draining; other modes register nothing.
// Nothing without a main application. Gives 0. Main thread only.
QEL_SYS_API int MainThreadAddFD(QELThrMessageQueue* queue, int descriptor, int mode);
// Ends the watch of `descriptor` (`queue` is not used), also one made
// before the main-thread subscription command existed. Gives 0. Main thread only.
QEL_SYS_API int MainThreadRemFD(QELThrMessageQueue* queue, int descriptor);
// Descriptor callback of mode 0: drains the queue given as `data`. Main thread only.
QEL_SYS_API void MainThreadCommunicationCB(QELCommand* command, int descriptor, void* data);
}
