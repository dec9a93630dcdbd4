// The external application library (libQELSysExternApp.so): watches
// backbone descriptors for a process without a main application, with a
// poll loop of its own. Loaded by name; a program drives its loop.
#pragma once

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELHostExport.h"

extern "C" {
// Watches `descriptor` for reading; `callback(command, descriptor, data)`
// runs in QELExternAppRunOnce while it is readable. Stores a new
// "BackBoneSender" command through `command` (when not null). Gives 0, or
// -1 for a bad descriptor or callback. The thread that owns the loop (the
// one that runs QELExternAppRunOnce) only, as is every function here.
QEL_HOST_API int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback,
                               QELCommand** command);
// Ends the watch of (descriptor, command) and hands the command to the
// cleaner. Gives 0, or -1 when there was none. The loop's owner only.
QEL_HOST_API int BackBoneRmvCB(int descriptor, QELCommand* command);
// Runs one turn: waits up to `timeoutMs` (-1: for ever) for a watched
// descriptor, runs the callbacks of the ready ones, then ends the
// transaction. Gives the number of callbacks run, or -1 on failure. The
// loop's owner only.
QEL_HOST_API int QELExternAppRunOnce(int timeoutMs);
// The descriptors watched. The loop's owner only.
QEL_HOST_API int QELExternAppWatchCount();
}
