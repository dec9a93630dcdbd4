// The typed queue's private data: the callback registry, the FIFO of
// dispatch records, their locks, and the wake-up binding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "QELRawCollPV.h"
#include "QELSysSimpleHashTable.h"
#include "QELThreads.h"
#include "QELUtilities.h"
#include "ZYNSysDataQueue.h"
#include "ZYNSysMainThreadMsgQ.h"

// The registry's key of an interned type name of `length` bytes.
std::uint32_t ZYNSysTypeKey(const char* typeName, std::uint64_t length);

// One registration: a callback under an interned type name. Counted: the
// table owns one reference while the entry is in it, and each delivery in
// progress holds one of its own.
struct ZYNSysCallbackEntry : public ZYNSysRefCounted {
  ZYNSysCallbackEntry(const char* typeName, std::uint64_t length,
                      ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> callback)
      : _typeName(typeName),
        _length(length),
        _callback(static_cast<decltype(callback)&&>(callback)),
        _key(ZYNSysTypeKey(typeName, length)) {}

  // The fields below start a line apart from the count: the main thread
  // changes the count on every delivery, and every post reads these.
  alignas(64) const char* _typeName;  // interned: equal names are equal pointers
  std::uint64_t _length;
  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> _callback;  // never null
  // The key of the name, computed once: every lookup of the entry hashes it.
  std::uint32_t _key;
};

// A type name as the registry looks it up: its interned copy, null when
// the name could not be interned, and its key.
struct ZYNSysTypeName {
  explicit ZYNSysTypeName(const char* name);
  const char* interned = nullptr;
  std::uint32_t key = 0;
};

// Walks the entries of one type name. Takes no lock and no reference: its
// user holds the registry lock while it walks and uses the entries.
class ZYNSysCallbackIterator {
 public:
  ZYNSysCallbackIterator(const QELSysSimpleHashTable& table, const ZYNSysTypeName& name);
  ZYNSysCallbackEntry* Current() const { return _current; }
  void Next();

 private:
  void SkipOtherNames();

  const QELSysSimpleHashTable& _table;
  ZYNSysCallbackEntry* _current = nullptr;
  const char* _typeName;
};

// One message waiting in the FIFO, with the callbacks captured at Post.
// Made by a posting thread and destroyed on the main thread, so it comes
// from the host's pools; null when they are out of memory.
struct ZYNSysDispatchRecord {
  ZYNSysDispatchRecord() = default;
  // Takes over the poster's reference.
  explicit ZYNSysDispatchRecord(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>&& message)
      : _message(std::move(message)) {}

  static void* operator new(std::size_t size) noexcept { return QELPoolAllocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { QELPoolFree(p, size); }

  ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> _message;
  // Captured callbacks; no references: the entries keep them alive, and
  // UnregisterCB takes a callback out of every waiting record.
  QELRawCollPV _callbacks{0};
};

// The function the messenger runs on the main thread, and its context.
// Each wake-up carries the binding's serial number, not the context, so a
// wake-up that arrives after the binding is gone (or after another binding
// took the same address) finds nothing and does nothing.
class ZYNSysWakeUpBinding {
 public:
  using Function = void (*)(void*);

  // Null for a null function, or while there is no messenger. Any thread.
  static ZYNSysWakeUpBinding* Create(Function function, void* context);
  ZYNSysWakeUpBinding(const ZYNSysWakeUpBinding&) = delete;
  ZYNSysWakeUpBinding& operator=(const ZYNSysWakeUpBinding&) = delete;
  ~ZYNSysWakeUpBinding();

  // Sends one wake-up. S_OK, or E_FAIL when the messenger refuses. Any thread.
  HRESULT Wake();

 private:
  ZYNSysWakeUpBinding() = default;
  // The messenger's job: runs the binding of that serial, if it still exists.
  static void Deliver(void* serial);

  Function _function = nullptr;
  void* _context = nullptr;
  std::uintptr_t _serial = 0;
};

// Adds one to a counter that only one thread at a time writes.
inline void ZYNSysCountOne(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

struct ZYNSysMainThreadMsgQData {
  ZYNSysMainThreadMsgQData();

  ZYNSysWakeUpBinding* _binding = nullptr;
  QELSysSimpleHashTable _callbacks QEL_GUARDED_BY(_registryLock);
  std::int32_t _capacity QEL_GUARDED_BY(_registryLock) = 11;
  // Counters, read with relaxed loads. `_refused` is written by any thread;
  // `_accepted` and `_delivered` (below) under the FIFO mutex (a relaxed
  // load and store); `_called` (below) by the main thread only.
  std::atomic<std::uint64_t> _refused{0};
  QELResourceLock _registryLock{0};
  // The FIFO mutex, the FIFO and the counters written under the mutex share
  // one line of their own: a post and a take each move that one line
  // between cores, rather than a line for the mutex and one for the FIFO.
  alignas(64) QELMutex _fifoMutex{0, 0, 0};
  ZYNSysDataQueue _fifo QEL_GUARDED_BY(_fifoMutex);  // of ZYNSysDispatchRecord*, oldest first
  std::atomic<std::uint64_t> _accepted{0};
  std::atomic<std::uint64_t> _delivered{0};  // records taken out to be delivered
  // Main thread only: the calls running inside the queue (deliveries,
  // DeInit, the teardown), and whether a teardown left the queue's
  // destruction to the outermost of them.
  // On a line of their own: the posting threads never read them.
  alignas(64) int _mainThreadUses = 0;
  bool _condemned = false;
  std::atomic<std::uint64_t> _called{0};
};
