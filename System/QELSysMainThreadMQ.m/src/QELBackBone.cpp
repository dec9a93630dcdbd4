// Backbone descriptor hooks, with the external application library for
// processes without a main application.
#include "QELBackBone.h"

#include "QELPlainCommand.h"
#include "QELUtilities.h"

namespace {

using AddFunction = int (*)(int, void*, QELFileDescriptorCB, QELCommand**);
using RemoveFunction = int (*)(int, QELCommand*);

// One lookup per function and process, tried once whether it succeeds or not.
template <typename F>
F LookUpOnce(int& pending, F& cached, const char* name) {
  if (pending) {
    pending = 0;
    const LibraryHandler h = QELGetFunctionAddress("QELSysExternApp", name, nullptr, 0, 1, 0);
    if (h.success && h.address) cached = reinterpret_cast<F>(h.address);
  }
  return cached;
}

int gAddPending = 1;
AddFunction gAdd = nullptr;
int gRemovePending = 1;
RemoveFunction gRemove = nullptr;

}  // namespace

int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback, QELCommand** command) {
  if (QELApplication* app = QELApplication::MainApplication()) {
    QELCommand* sender = new QELPlainCommand(QELCommandSelector::GetCommandSelectorInstance(),
                                             QELString("BackBoneSender"));
    app->AddFileDescriptor(descriptor, sender, data, callback, nullptr);
    if (command) *command = sender;
    return 0;
  }
  if (AddFunction add = LookUpOnce(gAddPending, gAdd, "BackBoneAddCB"))
    add(descriptor, data, callback, command);
  return 0;
}

int BackBoneRmvCB(int descriptor, QELCommand* command) {
  if (QELApplication* app = QELApplication::MainApplication()) {
    app->RemoveFileDescriptor(descriptor, command);
    QELCleaner::DeleteOnTransactionEnd(command);
    return 0;
  }
  if (RemoveFunction remove = LookUpOnce(gRemovePending, gRemove, "BackBoneRmvCB"))
    remove(descriptor, command);
  return 0;
}
