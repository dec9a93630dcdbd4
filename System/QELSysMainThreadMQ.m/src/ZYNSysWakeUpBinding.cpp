// The typed queue's wake-up through the main-thread messenger.
#include "ZYNSysWakeUpBinding.h"

#include <atomic>
#include <new>
#include <unordered_map>

#include "QELThrWinMessenger.h"
#include "QELThreads.h"

namespace {

// Live bindings by serial number. Serials are never reused, so a wake-up
// sent for a binding that is gone finds no binding, even when a new one
// took the same address.
struct Bindings {
  // The binding made last, for the wake-ups of the one live queue without
  // the registry's mutex. Bindings are destroyed only by a teardown, which
  // runs on the main thread like the wake-up jobs: a job has read its
  // binding before a teardown from inside the job's call destroys it. The
  // destructor clears this first.
  std::atomic<ZYNSysWakeUpBinding*> latest{nullptr};
  QELMutex mutex;
  std::uintptr_t lastSerial QEL_GUARDED_BY(mutex) = 0;
  std::unordered_map<std::uintptr_t, ZYNSysWakeUpBinding*> bySerial QEL_GUARDED_BY(mutex);
};

Bindings& TheBindings() {
  static auto* bindings = new Bindings;  // lives until the process ends
  return *bindings;
}

}  // namespace

ZYNSysWakeUpBinding* ZYNSysWakeUpBinding::Create(Function function, void* context) {
  auto* binding = new (std::nothrow) ZYNSysWakeUpBinding;
  if (!binding) return nullptr;
  if (!function || !QELThrWinInit(nullptr)) {
    delete binding;
    return nullptr;
  }
  binding->_function = function;
  binding->_context = context;
  Bindings& b = TheBindings();
  QELMutexLock lock(b.mutex);
  try {
    binding->_serial = ++b.lastSerial;
    b.bySerial.emplace(binding->_serial, binding);
    // Release: publishes the binding's function, context and serial to
    // Deliver's acquire.
    b.latest.store(binding, std::memory_order_release);
  } catch (const std::bad_alloc&) {
    binding->_serial = 0;
    delete binding;
    return nullptr;
  }
  return binding;
}

ZYNSysWakeUpBinding::~ZYNSysWakeUpBinding() {
  if (_serial == 0) return;
  Bindings& b = TheBindings();
  ZYNSysWakeUpBinding* self = this;
  b.latest.compare_exchange_strong(self, nullptr);
  QELMutexLock lock(b.mutex);
  b.bySerial.erase(_serial);
}

HRESULT ZYNSysWakeUpBinding::Wake() {
  QELThrWinMessenger* messenger = QELThrWinInit(nullptr);
  if (!messenger) return E_FAIL;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the serial travels as the job's data
  return messenger->Send(reinterpret_cast<void*>(_serial), &ZYNSysWakeUpBinding::Deliver) == 0
             ? S_OK
             : E_FAIL;
}

void ZYNSysWakeUpBinding::Deliver(void* serial) {
  // Acquire, with Create's release: the binding's fields are its own.
  const ZYNSysWakeUpBinding* latest = TheBindings().latest.load(std::memory_order_acquire);
  if (latest && latest->_serial == reinterpret_cast<std::uintptr_t>(serial)) {
    latest->_function(latest->_context);
    return;
  }
  Function function = nullptr;
  void* context = nullptr;
  {
    Bindings& b = TheBindings();
    QELMutexLock lock(b.mutex);
    auto it = b.bySerial.find(reinterpret_cast<std::uintptr_t>(serial));
    if (it == b.bySerial.end()) return;  // the binding is gone: a late wake-up
    function = it->second->_function;
    context = it->second->_context;
  }
  // Queues are torn down only on the main thread, like this job, and one
  // torn down from inside the call is destroyed only when its delivery
  // ends, so the context stays valid through the call.
  function(context);
}
