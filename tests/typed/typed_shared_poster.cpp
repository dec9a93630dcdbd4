// A library that posts the Shared messages another library registers for.
#include "TypedLibraries.h"
#include "TypedSharedMessage.h"

HRESULT TypedSharedPost(int value) {
  return ZYNSysTypedMsgQ<Shared>::PostNew(value);
}
