// A stand-in for the external application library, built under the same
// library name for the backbone hook tests: it records each call it gets
// and touches nothing it is given, not even the out-command.
#include "TestExternApp.h"

#include <vector>

#include "QELSysExternApp.h"

namespace {

std::vector<QELTestExternAppCall>& Calls() {
  static auto* calls = new std::vector<QELTestExternAppCall>;  // lives until the process ends
  return *calls;
}

}  // namespace

int BackBoneAddCB(int descriptor, void* data, QELFileDescriptorCB callback, QELCommand** command) {
  Calls().push_back({false, descriptor, data, callback, command, nullptr});
  return 7;  // the caller does not use the result
}

int BackBoneRmvCB(int descriptor, QELCommand* command) {
  Calls().push_back({true, descriptor, nullptr, nullptr, nullptr, command});
  return -5;
}

int QELTestExternAppCalls(const QELTestExternAppCall** calls) {
  *calls = Calls().data();
  return static_cast<int>(Calls().size());
}
