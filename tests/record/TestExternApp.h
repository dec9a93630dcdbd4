// The stand-in for the external application library in the backbone hook
// tests: a library of the same name, built apart, that only records the
// calls it receives.
#pragma once

#include "QELApplication.h"
#include "QELCommand.h"

// One call received, with its arguments exactly as given.
struct QELTestExternAppCall {
  bool remove;  // BackBoneRmvCB; else BackBoneAddCB
  int descriptor;
  void* data;
  QELFileDescriptorCB callback;
  QELCommand** out;     // BackBoneAddCB's out-command
  QELCommand* command;  // BackBoneRmvCB's command
};

extern "C" {
// The calls received so far, oldest first, through `calls`; gives their
// number. Looked up by name, like the library's other functions.
__attribute__((visibility("default"))) int QELTestExternAppCalls(
    const QELTestExternAppCall** calls);
}

using QELTestExternAppCallsFunction = int (*)(const QELTestExternAppCall**);
