// The typed main-thread queue: any thread posts reference-counted messages;
// on the main thread each reaches the callbacks registered for its type name.
#pragma once

#include <atomic>
#include <cstdint>

#include "QELSysMainThreadMQExport.h"
#include "QELThreads.h"
#include "ZYNSysSharedPtr.h"

struct ZYNSysMainThreadMsgQData;
struct ZYNSysMainThreadMsgQCounters;

// A process-wide singleton, made by the first Instance() and torn down only
// by DeInitMainThreadMsgQ.
//
// Teardown rule: DeInit and DeInitMainThreadMsgQ are main thread only,
// where deliveries run, so that a teardown never frees what a delivery is
// using; without a main application, and so without its messenger and any
// delivery, any thread may tear down. Called on another thread while there
// is a main application, they write one line to standard error, tear
// nothing down and fail (E_FAIL, -1). Called from inside a delivery (a
// callback's Execute, a message's destructor), they take effect at once,
// the callbacks still due in that delivery are skipped, and the queue's
// memory goes when the delivery ends. Wake-ups sent before a teardown find
// no queue and do nothing.
//
// Delivery rule: a posted message reaches a callback once, on the main
// thread, exactly when the callback was registered under the message's type
// name when Post ran, was not unregistered (under any name) while the
// message waited, and is still registered under that name when its turn
// comes. No lock is held while callbacks run, so a callback may post,
// register and unregister, itself included.
//
// Memory ordering: a message's contents written before Post are visible to
// the callbacks (the record passes through the FIFO mutex and the messenger).
class QEL_SYS_API ZYNSysMainThreadMsgQ {
 public:
  // Any thread: posted as it is, and read only after.
  class Message : public ZYNSysRefCounted {
   public:
    explicit Message(const char* typeName) : _typeName(typeName) {}
    // Must stay valid and unchanged from Post until the message is delivered.
    const char* _typeName;
  };

  class Callback : public ZYNSysRefCounted {
   public:
    // Main thread only. Owns the reference it is given.
    virtual void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) = 0;
  };

  ZYNSysMainThreadMsgQ(const ZYNSysMainThreadMsgQ&) = delete;
  ZYNSysMainThreadMsgQ& operator=(const ZYNSysMainThreadMsgQ&) = delete;

  // The queue, made on first use; null when it cannot be made (no
  // messenger yet): a later call tries again. Null too while
  // DeInitMainThreadMsgQ runs, so that the destructors it runs (of waiting
  // messages, of callbacks that only the registry held) never get the dying
  // queue. Any thread.
  static ZYNSysMainThreadMsgQ* Instance();

  // Post, RegisterCB and UnregisterCB drop the reference that their argument
  // carries before they return, on every path; a caller that wants to keep
  // the object keeps a shared pointer of its own.

  // Queues the message for the callbacks registered under its type name.
  // Gives S_OK; E_FAIL for a null message, a null type name or no callback
  // registered under it; the FIFO's result when it refuses. Any thread.
  HRESULT Post(ZYNSysSharedPtr<Message> message);
  // S_OK when registered now, S_FALSE when it already was, E_FAIL for a
  // null callback or name or when the registry refuses. Any thread.
  HRESULT RegisterCB(ZYNSysSharedPtr<Callback> cb, const char* typeName);
  // S_OK when the registration was found and removed, E_FAIL otherwise. The
  // callback is also withdrawn from every message still waiting. Any thread.
  HRESULT UnregisterCB(ZYNSysSharedPtr<Callback> cb, const char* typeName);

 private:
  friend struct ZYNSysMainThreadMsgQTestAccess;  // the tests' view of teardown
  friend int ZYNSysMainThreadMsgQGetCounters(ZYNSysMainThreadMsgQCounters* out);

  ZYNSysMainThreadMsgQ();
  ~ZYNSysMainThreadMsgQ();

  static ZYNSysMainThreadMsgQ* CreateZYNSysMainThreadMsgQ();
  HRESULT Init();
  // Unregisters every callback and drops the binding; the records still
  // waiting, which nothing can deliver any more, are destroyed with their
  // message references. The queue stays, bare. Gives S_OK; E_FAIL off the
  // main thread. Main thread only while there is a main application (the
  // teardown rule).
  HRESULT DeInit();
  // Any thread.
  void UnregisterAllCB();
  // Clears the singleton, does what DeInit does and destroys the queue;
  // gives 0, or -1 when there is none or off the main thread. No other
  // thread may use the queue meanwhile. Main thread only while there is a
  // main application (the teardown rule).
  static int DeInitMainThreadMsgQ(int unused);

  // Keeps the queue while a delivery or a teardown runs in it: the thread
  // that tears down, which is the main thread while there is a main
  // application.
  class MainThreadUse;

  // Main thread only: the messenger's wake-up, and the delivery of one record.
  static void OnMessageReceived(void* context);
  void DispatchMessage(void* record);

  ZYNSysMainThreadMsgQData* _data;

  static std::atomic<ZYNSysMainThreadMsgQ*> _singleton;
  static QELMutex* _creationMutex;
};

// What the typed queue of the moment has done since it was made; a new
// queue, after a teardown, starts from zero.
struct ZYNSysMainThreadMsgQCounters {
  std::uint64_t postsAccepted;     // posts that queued a record
  std::uint64_t postsRefused;      // posts that gave an error
  std::uint64_t recordsDelivered;  // records taken out and delivered
  std::uint64_t callbacksCalled;   // calls of a callback's Execute
};

// Fills `out`; zeros when there is no queue. Gives 0, or -1 for null. Main
// thread only, where teardowns run, so that the queue cannot go meanwhile.
QEL_SYS_API int ZYNSysMainThreadMsgQGetCounters(ZYNSysMainThreadMsgQCounters* out);
