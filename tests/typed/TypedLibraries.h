// The entry points of the test libraries that post typed messages in one
// shared library and register for them in another, and the callable they
// register.
#pragma once

#include <vector>

#include "ZYNSysTypedMsgQ.h"

// The test libraries build with hidden visibility, as the project does:
// each has its own copy of a message type's type_info.
#define TYPED_LIBRARY_API __attribute__((visibility("default")))

using TypedLibraryCallback = ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>;

// A callable for messages of T that appends each one's value to `seen`.
// Main thread only, where it runs.
template <typename T>
auto CollectValuesInto(std::vector<int>* seen) {
  return [seen](const T& message) { seen->push_back(message.value); };
}

// libtyped_shared_poster: posts a Shared (TypedSharedMessage.h). Any thread.
TYPED_LIBRARY_API HRESULT TypedSharedPost(int value);
// libtyped_shared_registrar: registers a collector for Shared. Any thread.
TYPED_LIBRARY_API TypedLibraryCallback TypedSharedRegister(std::vector<int>* seen);

// libtyped_local_poster: posts its own Local (TypedLocalMessage.h), and
// registers a collector for it. Any thread.
TYPED_LIBRARY_API HRESULT TypedLocalPost(int value);
TYPED_LIBRARY_API TypedLibraryCallback TypedLocalRegisterInPoster(std::vector<int>* seen);
// libtyped_local_registrar: registers a collector for its own Local, a
// type other than the poster's under the same name. Any thread.
TYPED_LIBRARY_API TypedLibraryCallback TypedLocalRegister(std::vector<int>* seen);
