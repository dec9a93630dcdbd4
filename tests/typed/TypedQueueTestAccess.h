// The tests' view of the typed queue's private members: teardown, the
// wake-up function, and the registry and FIFO as they stand.
#pragma once

#include <vector>

#include "ZYNSysMainThreadMsgQ.h"
#include "ZYNSysMainThreadMsgQData.h"

struct ZYNSysMainThreadMsgQTestAccess {
  using Q = ZYNSysMainThreadMsgQ;

  static int DeInitMainThreadMsgQ() { return Q::DeInitMainThreadMsgQ(0); }
  static HRESULT DeInit(Q* queue) { return queue->DeInit(); }
  static void UnregisterAllCB(Q* queue) { queue->UnregisterAllCB(); }
  static void OnMessageReceived(void* context) { Q::OnMessageReceived(context); }
  static Q* Singleton() { return Q::_singleton.load(); }

  // The capacity that the registry keeps beside its table.
  static int RegistryCapacity(Q* queue) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    QELReadLock registry(d._registryLock);
    return d._capacity;
  }
  // The number of buckets of the table itself.
  static int TableCapacity(Q* queue) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    QELReadLock registry(d._registryLock);
    return d._callbacks.Capacity();
  }
  static int RegistrySize(Q* queue) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    QELReadLock registry(d._registryLock);
    return d._callbacks.Size();
  }

  // The callbacks registered under `typeName`, in the order in which the
  // table gives the entries of its key.
  static std::vector<Q::Callback*> CallbacksInKeyOrder(Q* queue, const char* typeName) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    const char* interned = AddStringInDico(typeName, 1);
    int length = -1;
    const std::uint32_t key = ComputeStringKey(interned, length);
    std::vector<Q::Callback*> callbacks;
    QELReadLock registry(d._registryLock);
    for (const void* e = d._callbacks.KeyLocate(key); e; e = d._callbacks.NextWithKey(e)) {
      const auto* entry = static_cast<const ZYNSysCallbackEntry*>(e);
      if (entry->_typeName == interned) callbacks.push_back(entry->_callback.Get());
    }
    return callbacks;
  }

  static int FifoCount(Q* queue) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    QELMutexLock lock(d._fifoMutex);
    return d._fifo.Count();
  }
  // The callbacks still captured by the record at `position` from the front.
  static int CapturedCount(Q* queue, int position) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    QELMutexLock lock(d._fifoMutex);
    const auto* record = static_cast<const ZYNSysDispatchRecord*>(d._fifo[position]);
    return record ? record->_callbacks.Size() : -1;
  }
  // Puts a record into the FIFO behind Post's back; the FIFO owns it.
  static HRESULT PushRecord(Q* queue, ZYNSysDispatchRecord* record) {
    ZYNSysMainThreadMsgQData& d = *queue->_data;
    QELMutexLock lock(d._fifoMutex);
    return d._fifo.PushBack(record);
  }
  static bool HasBinding(Q* queue) { return queue->_data->_binding != nullptr; }
};
