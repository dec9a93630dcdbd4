// The typed main-thread queue: its lifecycle, posting from any thread and
// delivery on the main thread.
#include "ZYNSysMainThreadMsgQ.h"

#include <cstdio>
#include <new>
#include <utility>

#include "QELApplication.h"
#include "QELDiagnostics.h"
#include "QELSlowCallback.h"
#include "QELTrace.h"
#include "QELUtilities.h"
#include "ZYNSysMainThreadMsgQData.h"

std::atomic<ZYNSysMainThreadMsgQ*> ZYNSysMainThreadMsgQ::_singleton{nullptr};
QELMutex* ZYNSysMainThreadMsgQ::_creationMutex = nullptr;

namespace {

// Set while DeInitMainThreadMsgQ runs: Instance() then gives null, so that
// a destructor that the teardown runs neither reaches the dying queue nor
// makes a new one in the middle of the teardown.
std::atomic<bool> gTearingDown{false};

// Teardown belongs to the main thread: deliveries run there, so a teardown
// made there overlaps one only from inside it, which MainThreadUse handles.
// On another thread it would free what a delivery in progress uses, since
// a delivery holds no lock while callbacks run: it is refused, with one
// line on standard error. Without a main application there is no
// messenger and so no delivery, and any thread may tear down. Any thread.
bool TeardownAllowedHere(const char* operation) {
  if (!QELApplication::MainApplication() || QELThreads::IsMainThread()) return true;
  QELDiagnosticLine(2,
                    "ZYNSysMainThreadMsgQ::%s has not been called from the main thread; nothing "
                    "was torn down.",
                    operation);
  return false;
}

// A record's trace key: the record, while it waits in the FIFO.
std::uint64_t TraceKey(const void* record) {
  return reinterpret_cast<std::uintptr_t>(record);
}
constexpr const char kTraceCategory[] = "typed";

// Destroys the records still in the FIFO, each with its message reference.
// The FIFO mutex is held only for each pop: a message's destructor may use
// the queue.
void ReclaimRecords(ZYNSysMainThreadMsgQData& d) {
  for (;;) {
    void* record = nullptr;
    {
      QELMutexLock lock(d._fifoMutex);
      if (d._fifo.PopFront(&record) != S_OK) return;
    }
    if (QELTraceActive()) QELTraceFlowDrop(kTraceCategory, "dropped at teardown", TraceKey(record));
    delete static_cast<ZYNSysDispatchRecord*>(record);
  }
}

}  // namespace

// Keeps the queue while the main thread runs inside it: a delivery, DeInit,
// or the teardown itself. A teardown made from inside one (a callback's
// Execute, a message's destructor) only condemns the queue, and the
// outermost use destroys it when it ends, so that nothing frees what the
// running calls still use. Main thread only while there is a main
// application; without one there is no delivery, and the thread that tears
// down is the only user.
class ZYNSysMainThreadMsgQ::MainThreadUse {
 public:
  explicit MainThreadUse(ZYNSysMainThreadMsgQ* queue) : _queue(queue) {
    ++queue->_data->_mainThreadUses;
  }
  MainThreadUse(const MainThreadUse&) = delete;
  MainThreadUse& operator=(const MainThreadUse&) = delete;
  ~MainThreadUse() {
    ZYNSysMainThreadMsgQData& d = *_queue->_data;
    if (--d._mainThreadUses == 0 && d._condemned) delete _queue;
  }

 private:
  ZYNSysMainThreadMsgQ* _queue;
};

ZYNSysMainThreadMsgQ::ZYNSysMainThreadMsgQ() : _data(nullptr) {
  _data = new (std::nothrow) ZYNSysMainThreadMsgQData;
  if (!_data)
    QELFatalError("AssertionFailed:_data", nullptr, nullptr, nullptr,
                  "System\\QELSysMainThreadMQ.m\\src\\ZYNSysMainThreadMsgQ", 84);
}

// The FIFO is empty by now: DeInit reclaimed its records, and a queue whose
// Init failed never had any.
ZYNSysMainThreadMsgQ::~ZYNSysMainThreadMsgQ() {
  delete _data;  // its FIFO, FIFO mutex, registry lock and table, in that order
  _data = nullptr;
}

ZYNSysMainThreadMsgQ* ZYNSysMainThreadMsgQ::Instance() {
  ZYNCreateMutex(&_creationMutex, 1);
  // Acquire, with the release store below: the queue arrives made.
  if (ZYNSysMainThreadMsgQ* queue = _singleton.load(std::memory_order_acquire)) return queue;
  // Read as ZYNCreateMutex writes it, since another thread may have made
  // it: acquire, with the release of its compare-and-swap.
  QELMutex* creation = std::atomic_ref<QELMutex*>(_creationMutex).load(std::memory_order_acquire);
  if (!creation) return nullptr;
  {
    QELMutexLock lock(*creation);
    if (!_singleton.load(std::memory_order_relaxed) && !gTearingDown.load())
      // Release: publishes the queue made to the acquire loads of _singleton.
      _singleton.store(CreateZYNSysMainThreadMsgQ(), std::memory_order_release);
  }
  return _singleton.load(std::memory_order_acquire);  // as the first load
}

ZYNSysMainThreadMsgQ* ZYNSysMainThreadMsgQ::CreateZYNSysMainThreadMsgQ() {
  auto* queue = new (std::nothrow) ZYNSysMainThreadMsgQ;
  if (!queue) return nullptr;
  if (queue->Init() < 0) {
    delete queue;
    return nullptr;
  }
  return queue;
}

HRESULT ZYNSysMainThreadMsgQ::Init() {
  if (!QELThreads::IsMainThread()) {
    QELDiagnosticLine(1, "%s",
                      "WARNING: ZYNSysMainThreadMsgQ::Init has not been called from the main "
                      "thread. Please fix your application code to comply to the "
                      "ZYNSysMainThreadMsgQ usage contract.");
  }
  _data->_binding = ZYNSysWakeUpBinding::Create(&ZYNSysMainThreadMsgQ::OnMessageReceived, this);
  return _data->_binding ? S_OK : E_FAIL;
}

HRESULT ZYNSysMainThreadMsgQ::DeInit() {
  if (!TeardownAllowedHere("DeInit")) return E_FAIL;
  const MainThreadUse use(this);
  UnregisterAllCB();
  delete _data->_binding;
  _data->_binding = nullptr;
  // Without a binding no wake-up can deliver the records still waiting.
  ReclaimRecords(*_data);
  return S_OK;
}

int ZYNSysMainThreadMsgQ::DeInitMainThreadMsgQ(int /*unused*/) {
  // Acquire, with Instance's release: the queue arrives made.
  ZYNSysMainThreadMsgQ* queue = _singleton.load(std::memory_order_acquire);
  if (!queue || !TeardownAllowedHere("DeInitMainThreadMsgQ")) return -1;
  // The teardown rule keeps what follows to one thread: the main thread
  // while there is a main application, else the thread that tears down.
  QELAssumeMainThread();
  // The singleton is cleared before the callbacks and records are
  // reclaimed, so that a destructor that runs there cannot reach the dying
  // queue.
  gTearingDown.store(true);
  // Release: a thread whose acquire load reads the null sees the teardown
  // flag set, and so makes no new queue.
  _singleton.store(nullptr, std::memory_order_release);
  {
    const MainThreadUse use(queue);
    queue->DeInit();
    queue->_data->_condemned = true;
  }  // the queue goes here, or when the delivery that this was called from ends
  gTearingDown.store(false);
  return 0;
}

HRESULT ZYNSysMainThreadMsgQ::Post(ZYNSysSharedPtr<Message> message) {
  // The argument's reference moves here, so that it goes when Post returns
  // rather than at the end of the caller's expression: a refused message
  // whose only reference it was dies inside Post, outside the locks. An
  // accepted one's reference moves on into its record: once the record is
  // in the FIFO, this thread writes nothing more to the message, which the
  // main thread may be reading already.
  ZYNSysSharedPtr<Message> msg(std::move(message));
  ZYNSysMainThreadMsgQData& d = *_data;
  // A message without a type name could never be delivered: refuse it.
  if (!msg || !msg->_typeName) {
    d._refused.fetch_add(1, std::memory_order_relaxed);
    return E_FAIL;
  }
  HRESULT result = E_FAIL;

  // The read lock is held from the capture until the record is in the
  // FIFO, so that an UnregisterCB either precedes the capture or purges
  // the record.
  const ZYNSysTypeName type(msg->_typeName);
  {
    QELReadLock registry(d._registryLock);
    ZYNSysCallbackIterator it(d._callbacks, type);
    if (it.Current()) {
      auto* record = new ZYNSysDispatchRecord(std::move(msg));
      bool complete = record != nullptr;
      for (; complete && it.Current(); it.Next())
        complete = record->_callbacks.Append(it.Current()->_callback.Get()) != 0;
      if (complete) {
        QELMutexLock lock(d._fifoMutex);
        result = d._fifo.PushBack(record);
        if (result == S_OK) {
          ZYNSysCountOne(d._accepted);
          // Under the mutex, so before the take that ends it.
          if (QELTraceActive())
            QELTraceFlowBegin(kTraceCategory, record->_message->_typeName, TraceKey(record));
        }
      }
      if (result != S_OK && record) {
        msg = std::move(record->_message);
        delete record;
      }
    }
  }
  if (result != S_OK) d._refused.fetch_add(1, std::memory_order_relaxed);

  // One wake-up per record; its own result does not change Post's.
  if (result == S_OK && d._binding) d._binding->Wake();
  return result;
}

void ZYNSysMainThreadMsgQ::OnMessageReceived(void* context) {
  QEL_ASSERT_MAIN_THREAD("ZYNSysMainThreadMsgQ::OnMessageReceived");
  auto* queue = static_cast<ZYNSysMainThreadMsgQ*>(context);
  if (!queue || !queue->_data) return;
  const MainThreadUse use(queue);  // a callback may tear the queue down
  void* record = nullptr;
  void* next = nullptr;
  void* afterNext = nullptr;
  HRESULT popped = S_OK;
  {
    QELMutexLock lock(queue->_data->_fifoMutex);
    popped = queue->_data->_fifo.PopFront(&record);
    if (popped == S_OK) ZYNSysCountOne(queue->_data->_delivered);
    next = queue->_data->_fifo[0];
    afterNext = queue->_data->_fifo[1];
  }
  if (popped != S_OK) {
    QELDiagnosticLine(
        2,
        "ZYNSysMainThreadMsgQ::OnMessageReceived: msgFIFO failed to pop a message with "
        "HRESULT: %d",
        popped);
    return;
  }
  // The next deliveries' records and messages were written on the posting
  // threads: they are fetched while this delivery runs, the record after
  // next now, and the next one's message through its record, which the
  // previous wake-up fetched. Only the main thread takes records out, so
  // the next record stays until this thread pops it.
  if (afterNext) __builtin_prefetch(afterNext);
  if (next) __builtin_prefetch(static_cast<ZYNSysDispatchRecord*>(next)->_message.Get());
  {
    auto* r = static_cast<ZYNSysDispatchRecord*>(record);
    QELTraceDelivery delivery(
        kTraceCategory, [r] { return r->_message ? r->_message->_typeName : nullptr; },
        TraceKey(record));
    queue->DispatchMessage(record);
  }
  // Its callback list goes first, then its message reference.
  delete static_cast<ZYNSysDispatchRecord*>(record);
}

void ZYNSysMainThreadMsgQ::DispatchMessage(void* r) {
  auto* record = static_cast<ZYNSysDispatchRecord*>(r);
  if (!record) return;
  ZYNSysMainThreadMsgQData& d = *_data;

  // Snapshot the entries of the type, each with a reference of its own, so
  // that the callbacks run with no lock held. The name is looked up again
  // rather than kept in every waiting record: a known name's lookup takes
  // no lock.
  const ZYNSysTypeName type(record->_message->_typeName);
  QELRawCollPV snapshot(0);
  {
    QELReadLock registry(d._registryLock);
    for (ZYNSysCallbackIterator it(d._callbacks, type); it.Current(); it.Next()) {
      it.Current()->AddRef();
      if (!snapshot.Append(it.Current())) it.Current()->Release();
    }
  }

  for (int i = 1; i <= snapshot.Size(); ++i) {
    auto* entry = static_cast<ZYNSysCallbackEntry*>(snapshot[i]);
    bool registered = false;
    {
      QELReadLock registry(d._registryLock);
      registered = d._callbacks.Locate(entry) != nullptr;
    }
    if (registered && record->_callbacks.Locate(entry->_callback.Get(), 1) != 0) {
      ZYNSysCountOne(d._called);
      const QELSlowCallbackTimer timer("typed callback",
                                       [record] { return record->_message->_typeName; });
      entry->_callback->Execute(record->_message);
      timer.End();
    }
    entry->Release();
  }
}

int ZYNSysMainThreadMsgQGetCounters(ZYNSysMainThreadMsgQCounters* out) {
  QEL_ASSERT_MAIN_THREAD("ZYNSysMainThreadMsgQGetCounters");
  if (!out) return -1;
  *out = {};
  // Acquire, with Instance's release: the queue and its counters arrive made.
  ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::_singleton.load(std::memory_order_acquire);
  if (!queue) return 0;
  const ZYNSysMainThreadMsgQData& d = *queue->_data;
  out->postsAccepted = d._accepted.load(std::memory_order_relaxed);
  out->postsRefused = d._refused.load(std::memory_order_relaxed);
  out->recordsDelivered = d._delivered.load(std::memory_order_relaxed);
  out->callbacksCalled = d._called.load(std::memory_order_relaxed);
  return 0;
}
