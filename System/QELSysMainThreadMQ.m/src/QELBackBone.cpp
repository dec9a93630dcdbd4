// Backbone descriptor hooks, with the external application library for
// processes without a main application.
#include "QELBackBone.h"

#include "QELLookUpOnce.h"
#include "QELPlainCommand.h"

namespace {

using AddFunction = int (*)(int, void*, QELFileDescriptorCB, QELCommand**);
using RemoveFunction = int (*)(int, QELCommand*);

int gAddPending = 1;
AddFunction gAdd = nullptr;
int gRemovePending = 1;
RemoveFunction gRemove = nullptr;

}  // namespace

int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback, QELCommand** command) {
  if (QELApplication* app = QELApplication::MainApplication()) {
    // The command is the only key to the watch: without a place to give it
    // out, nobody could ever end the watch or free the command.
    if (!command) return -1;
    QELCommand* sender = new QELPlainCommand(QELCommandSelector::GetCommandSelectorInstance(),
                                             QELString("BackBoneSender"));
    app->AddFileDescriptor(descriptor, sender, data, callback, nullptr);
    if (command) *command = sender;
    return 0;
  }
  if (AddFunction add = QELLookUpOnce(gAddPending, gAdd, "QELSysExternApp", "BackBoneAddCB"))
    add(descriptor, data, callback, command);
  return 0;
}

int BackBoneRmvCB(int descriptor, QELCommand* command) {
  if (QELApplication* app = QELApplication::MainApplication()) {
    app->RemoveFileDescriptor(descriptor, command);
    QELCleaner::DeleteOnTransactionEnd(command);
    return 0;
  }
  if (RemoveFunction remove =
          QELLookUpOnce(gRemovePending, gRemove, "QELSysExternApp", "BackBoneRmvCB"))
    remove(descriptor, command);
  return 0;
}
