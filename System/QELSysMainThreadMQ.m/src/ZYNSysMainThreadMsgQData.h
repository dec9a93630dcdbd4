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
#include "ZYNSysCallbackRegistry.h"
#include "ZYNSysDataQueue.h"
#include "ZYNSysMainThreadMsgQ.h"
#include "ZYNSysSharedPtr.h"
#include "ZYNSysWakeUpBinding.h"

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

// Adds one to a counter that only one thread at a time writes.
inline void ZYNSysCountOne(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

struct ZYNSysMainThreadMsgQData {
  // Made by Init, destroyed by DeInit; read by every Post. A post must not
  // overlap a teardown (the queue's teardown rule, ZYNSysMainThreadMsgQ.h),
  // so a plain pointer is enough.
  ZYNSysWakeUpBinding* _binding = nullptr;
  QELSysSimpleHashTable _callbacks QEL_GUARDED_BY(_registryLock){11, ZYNSysCallbackEntryHash,
                                                                 ZYNSysCallbackEntryEqual};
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
  alignas(64) int _mainThreadUses QEL_GUARDED_BY(QELMainThread) = 0;
  bool _condemned QEL_GUARDED_BY(QELMainThread) = false;
  std::atomic<std::uint64_t> _called{0};
};
