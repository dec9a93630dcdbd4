/// @file
/// The external application library (libQELSysExternApp.so): watches
/// backbone descriptors for a process without a main application, with a
/// poll loop of its own. Loaded by name; a program drives its loop.
#pragma once

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELHostExport.h"

extern "C" {
/// Watches `descriptor` for reading; `callback(command, descriptor, data)`
/// runs in QELExternAppRunOnce while it is readable. The thread that owns
/// the loop (the one that runs QELExternAppRunOnce) only, as is every
/// function here.
/// @param descriptor The descriptor to watch.
/// @param data Given to the callback.
/// @param callback Called while the descriptor is readable.
/// @param command Receives a new "BackBoneSender" command, which
///        BackBoneRmvCB ends (when not null).
/// @return 0, or -1 for a bad descriptor or callback.
QEL_HOST_API int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback,
                               QELCommand** command);
/// Ends the watch of (descriptor, command) and hands the command to the
/// cleaner. The loop's owner only.
/// @param descriptor The descriptor watched.
/// @param command The command BackBoneAddCB gave.
/// @return 0, or -1 when there was none.
QEL_HOST_API int BackBoneRmvCB(int descriptor, QELCommand* command);
/// Runs one turn: waits for a watched descriptor, runs the callbacks of the
/// ready ones, then ends the transaction. The loop's owner only.
/// @param timeoutMs How long to wait, in milliseconds; -1 waits for ever.
/// @return The number of callbacks run, or -1 on failure.
QEL_HOST_API int QELExternAppRunOnce(int timeoutMs);
/// The descriptors watched. The loop's owner only.
/// @return Their count.
QEL_HOST_API int QELExternAppWatchCount();
}
