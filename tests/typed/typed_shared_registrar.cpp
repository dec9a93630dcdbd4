// A library that registers for the Shared messages another library posts.
#include "TypedLibraries.h"
#include "TypedSharedMessage.h"

TypedLibraryCallback TypedSharedRegister(std::vector<int>* seen) {
  return ZYNSysTypedMsgQ<Shared>::RegisterCB(CollectValuesInto<Shared>(seen));
}
