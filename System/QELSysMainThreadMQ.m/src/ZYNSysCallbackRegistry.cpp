// The typed queue's callback registry: entries keyed by interned type name,
// guarded by the registry's readers-writer lock.
#include "ZYNSysCallbackRegistry.h"

#include <cstring>
#include <utility>

#include "QELUtilities.h"
#include "ZYNSysMainThreadMsgQData.h"

std::uint32_t ZYNSysTypeKey(const char* typeName, std::uint64_t length) {
  int bytes = static_cast<int>(length);
  return ComputeStringKey(typeName, bytes);
}

std::uint32_t ZYNSysCallbackEntryHash(const void* entry) {
  return static_cast<const ZYNSysCallbackEntry*>(entry)->_key;
}

int ZYNSysCallbackEntryEqual(const void* a, const void* b) {
  const auto* x = static_cast<const ZYNSysCallbackEntry*>(a);
  const auto* y = static_cast<const ZYNSysCallbackEntry*>(b);
  return x->_typeName == y->_typeName && x->_callback.Get() == y->_callback.Get();
}

// The dictionary gives the key of the name with its copy: the name is
// hashed once per lookup.
ZYNSysTypeName::ZYNSysTypeName(const char* name) {
  std::uint32_t nameKey = 0;
  interned = QELInternWithKey(name, &nameKey);
  if (interned) key = nameKey;
}

ZYNSysCallbackIterator::ZYNSysCallbackIterator(const QELSysSimpleHashTable& table,
                                               const ZYNSysTypeName& name)
    : _table(table), _typeName(name.interned) {
  if (!_typeName) return;
  _current = static_cast<ZYNSysCallbackEntry*>(_table.KeyLocate(name.key));
  SkipOtherNames();
}

void ZYNSysCallbackIterator::SkipOtherNames() {
  // Entries of other names may share the key: they are passed over.
  while (_current && _current->_typeName != _typeName)
    _current = static_cast<ZYNSysCallbackEntry*>(_table.NextWithKey(_current));
}

void ZYNSysCallbackIterator::Next() {
  if (!_current) return;
  _current = static_cast<ZYNSysCallbackEntry*>(_table.NextWithKey(_current));
  SkipOtherNames();
}

HRESULT ZYNSysMainThreadMsgQ::RegisterCB(ZYNSysSharedPtr<Callback> cb, const char* typeName) {
  // Held here, the argument's reference goes when the call returns, on
  // every path; a new entry takes a reference of its own.
  const ZYNSysSharedPtr<Callback> callback(std::move(cb));
  if (!callback || !typeName) return E_FAIL;
  const char* interned = AddStringInDico(typeName, 1);
  if (!interned) return E_FAIL;
  auto* entry = new (std::nothrow) ZYNSysCallbackEntry(interned, std::strlen(interned), callback);
  if (!entry) return E_FAIL;

  ZYNSysMainThreadMsgQData& d = *_data;
  void* kept = nullptr;
  {
    QELWriteLock lock(d._registryLock);
    kept = d._callbacks.InsertAndReturn(entry);
  }

  if (kept != entry) {
    // Refused, or the same callback is already registered under the name:
    // the new entry goes, with its reference on the callback, outside the lock.
    entry->Release();
    return kept ? S_FALSE : E_FAIL;
  }
  {
    QELWriteLock lock(d._registryLock);
    if (d._callbacks.Size() > d._capacity) {
      d._capacity *= 2;
      d._callbacks.ReAllocate(d._capacity);
    }
  }
  return S_OK;
}

HRESULT ZYNSysMainThreadMsgQ::UnregisterCB(ZYNSysSharedPtr<Callback> cb, const char* typeName) {
  // Held here, the argument's reference goes when the call returns, after
  // the FIFO mutex: if it is the callback's last, the callback dies unlocked.
  const ZYNSysSharedPtr<Callback> callback(std::move(cb));
  if (!callback || !typeName) return E_FAIL;
  ZYNSysMainThreadMsgQData& d = *_data;
  HRESULT result = E_FAIL;
  {
    QELWriteLock lock(d._registryLock);
    for (ZYNSysCallbackIterator it(d._callbacks, ZYNSysTypeName(typeName)); it.Current();
         it.Next()) {
      ZYNSysCallbackEntry* entry = it.Current();
      if (entry->_callback.Get() != callback.Get()) continue;
      // A delivery in progress may still hold the entry, and with it the callback.
      if (d._callbacks.Remove(entry) == entry) entry->Release();
      result = S_OK;
      break;
    }
  }
  if (result != S_OK) return result;

  // Withdraw the callback from every record still waiting, whatever its type.
  QELMutexLock lock(d._fifoMutex);
  for (int i = 0; i < d._fifo.Count(); ++i)
    if (auto* record = static_cast<ZYNSysDispatchRecord*>(d._fifo[i]))
      record->_callbacks.RemoveValue(callback.Get());
  return result;
}

void ZYNSysMainThreadMsgQ::UnregisterAllCB() {
  ZYNSysMainThreadMsgQData& d = *_data;
  QELWriteLock lock(d._registryLock);
  for (int i = 0; i < d._callbacks.Size(); ++i)
    static_cast<ZYNSysCallbackEntry*>(d._callbacks.Get(i))->Release();
  // Forget the pointers without hashing them: some entries are gone by now.
  d._callbacks.RemoveAll();
}
