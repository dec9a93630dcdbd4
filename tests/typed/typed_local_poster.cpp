// A library that posts a Local of its own, and registers for it.
#include "TypedLibraries.h"
#include "TypedLocalMessage.h"

HRESULT TypedLocalPost(int value) {
  return ZYNSysTypedMsgQ<Local>::PostNew(value);
}

TypedLibraryCallback TypedLocalRegisterInPoster(std::vector<int>* seen) {
  return ZYNSysTypedMsgQ<Local>::RegisterCB(CollectValuesInto<Local>(seen));
}
