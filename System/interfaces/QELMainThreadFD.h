/// @file
/// Event-loop descriptor hooks that drain thread message queues on the main thread.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessageQueue.h"

extern "C" {
/// Watches `descriptor` with the event loop under the main-thread
/// subscription command. Nothing without a main application. Main thread
/// only.
/// @param queue The queue drained in mode 0.
/// @param descriptor The descriptor (the queue's GetPort).
/// @param mode 0 drains `queue` whenever the descriptor is ready, 1 watches
///        without draining; other modes register nothing.
/// @return 0.
QEL_SYS_API int MainThreadAddFD(QELThrMessageQueue* queue, int descriptor, int mode);
/// Ends the watch of `descriptor`, also one made before the main-thread
/// subscription command existed. Main thread only.
/// @param queue Not used.
/// @param descriptor The descriptor watched.
/// @return 0.
QEL_SYS_API int MainThreadRemFD(QELThrMessageQueue* queue, int descriptor);
/// Descriptor callback of mode 0: drains the queue given as `data`. Main
/// thread only.
/// @param command The watch's command.
/// @param descriptor The ready descriptor.
/// @param data The QELThrMessageQueue to drain; null does nothing.
QEL_SYS_API void MainThreadCommunicationCB(QELCommand* command, int descriptor, void* data);
}
