// Backbone descriptor hooks: the communication layer's descriptors watched
// by the application's event loop.
#pragma once

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"

extern "C" {
// Watches `descriptor` under a new "BackBoneSender" command, stored through
// `command`; without a main application, the call goes to the same
// function of the QELSysExternApp library. Gives 0; with a main application
// and a null `command`, watches nothing and gives -1, since nobody could
// end that watch. Main thread only.
QEL_SYS_API int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback,
                              QELCommand** command);
// Ends the watch and hands the command to the cleaner; without a main
// application, the call goes to QELSysExternApp. Gives 0. Main thread only.
QEL_SYS_API int BackBoneRmvCB(int descriptor, QELCommand* command);
}
