/// @file
/// Backbone descriptor hooks: the communication layer's descriptors watched
/// by the application's event loop.
#pragma once

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"

extern "C" {
/// Watches `descriptor` under a new "BackBoneSender" command; without a main
/// application, the call goes to the same function of the QELSysExternApp
/// library. Main thread only.
/// @param descriptor The descriptor to watch.
/// @param data Given to the callback.
/// @param callback Called on the main thread while the descriptor is readable.
/// @param command Receives the command, which BackBoneRmvCB ends.
/// @return 0; with a main application and a null `command`, watches
///         nothing and gives -1, since nobody could end that watch.
QEL_SYS_API int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback,
                              QELCommand** command);
/// Ends the watch and hands the command to the cleaner; without a main
/// application, the call goes to QELSysExternApp. Main thread only.
/// @param descriptor The descriptor watched.
/// @param command The command BackBoneAddCB gave.
/// @return 0.
QEL_SYS_API int BackBoneRmvCB(int descriptor, QELCommand* command);
}
