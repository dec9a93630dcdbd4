// A library that registers for a Local of its own, which is not the
// poster library's Local though it has the same name.
#include "TypedLibraries.h"
#include "TypedLocalMessage.h"

TypedLibraryCallback TypedLocalRegister(std::vector<int>* seen) {
  return ZYNSysTypedMsgQ<Local>::RegisterCB(CollectValuesInto<Local>(seen));
}
