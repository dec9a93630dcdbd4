/// @file
/// The typed main-thread queue: any thread posts reference-counted messages;
/// on the main thread each reaches the callbacks registered for its type name.
#pragma once

#include <atomic>
#include <cstdint>

#include "QELSysMainThreadMQExport.h"
#include "QELThreads.h"
#include "ZYNSysSharedPtr.h"

struct ZYNSysMainThreadMsgQData;
struct ZYNSysMainThreadMsgQCounters;

/// The typed main-thread queue: a process-wide singleton, made by the first
/// Instance() and torn down only by DeInitMainThreadMsgQ. Each posted
/// message wakes the main thread through the main application's messenger,
/// one job per message, so messages are delivered in the order they were
/// posted. ZYNSysTypedMsgQ (ZYNSysTypedMsgQ.h) is its type-checked face.
///
/// Teardown rule: DeInit and DeInitMainThreadMsgQ are main thread only,
/// where deliveries run, so that a teardown never frees what a delivery is
/// using; without a main application, and so without its messenger and any
/// delivery, any thread may tear down. Called on another thread while there
/// is a main application, they write one line to standard error, tear
/// nothing down and fail (E_FAIL, -1). Called from inside a delivery (a
/// callback's Execute, a message's destructor), they take effect at once,
/// the callbacks still due in that delivery are skipped, and the queue's
/// memory goes when the delivery ends. Wake-ups sent before a teardown find
/// no queue and do nothing. No Post, RegisterCB or UnregisterCB may run on
/// another thread while a teardown runs: the teardown frees what they use
/// (the queue's data, its wake-up binding).
///
/// Delivery rule: a posted message reaches a callback once, on the main
/// thread, exactly when the callback was registered under the message's type
/// name when Post ran, was not unregistered (under any name) while the
/// message waited, and is still registered under that name when its turn
/// comes. No lock is held while callbacks run, so a callback may post,
/// register and unregister, itself included.
///
/// Memory ordering: a message's contents written before Post are visible to
/// the callbacks (the record passes through the FIFO mutex and the messenger).
class QEL_SYS_API ZYNSysMainThreadMsgQ {
 public:
  /// Base of the typed queue's messages, counted (made with one reference).
  /// Any thread: posted as it is, and read only after.
  class Message : public ZYNSysRefCounted {
   public:
    /// Makes a message of the type `typeName`.
    /// @param typeName Its type name (not copied).
    explicit Message(const char* typeName) : _typeName(typeName) {}
    /// The type name. Must stay valid and unchanged from Post until the
    /// message is delivered.
    const char* _typeName;
  };

  /// Base of the typed queue's callbacks, counted (made with one reference).
  class Callback : public ZYNSysRefCounted {
   public:
    /// Receives one message. Main thread only.
    /// @param message The message, with a reference that the callback owns.
    virtual void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) = 0;
  };

  ZYNSysMainThreadMsgQ(const ZYNSysMainThreadMsgQ&) = delete;
  ZYNSysMainThreadMsgQ& operator=(const ZYNSysMainThreadMsgQ&) = delete;

  /// The queue, made on first use. Any thread, though the first call
  /// belongs on the main thread (made elsewhere, it writes a warning line to
  /// standard output).
  /// @return The queue; null when it cannot be made (no main application,
  ///         and so no messenger, yet): a later call tries again. Null too
  ///         while DeInitMainThreadMsgQ runs, so that the destructors it
  ///         runs (of waiting messages, of callbacks that only the registry
  ///         held) never get the dying queue.
  static ZYNSysMainThreadMsgQ* Instance();

  // Post, RegisterCB and UnregisterCB drop the reference that their argument
  // carries before they return, on every path; a caller that wants to keep
  // the object keeps a shared pointer of its own.

  /// Queues the message for the callbacks registered under its type name.
  /// Any thread.
  /// @param message The message; its reference is dropped before this
  ///        returns (an accepted one's moves on into the queue).
  /// @return S_OK; E_FAIL for a null message, a null type name or no
  ///         callback registered under it; the FIFO's result when it
  ///         refuses. A refused message is dropped.
  HRESULT Post(ZYNSysSharedPtr<Message> message);
  /// Registers a callback under a type name. Any thread.
  /// @param cb The callback; the registry keeps a reference of its own
  ///        until UnregisterCB.
  /// @param typeName The type name, interned.
  /// @return S_OK when registered now, S_FALSE when it already was, E_FAIL
  ///         for a null callback or name or when the registry refuses.
  HRESULT RegisterCB(ZYNSysSharedPtr<Callback> cb, const char* typeName);
  /// Withdraws a registration. The callback is also withdrawn from every
  /// message still waiting. Any thread.
  /// @param cb The callback.
  /// @param typeName The type name it was registered under.
  /// @return S_OK when the registration was found and removed, E_FAIL
  ///         otherwise.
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

/// What the typed queue of the moment has done since it was made; a new
/// queue, after a teardown, starts from zero.
struct ZYNSysMainThreadMsgQCounters {
  std::uint64_t postsAccepted;     ///< posts that queued a record
  std::uint64_t postsRefused;      ///< posts that gave an error
  std::uint64_t recordsDelivered;  ///< records taken out and delivered
  std::uint64_t callbacksCalled;   ///< calls of a callback's Execute
};

/// Copies the typed queue's counters. Main thread only, where teardowns
/// run, so that the queue cannot go meanwhile.
/// @param out Filled; zeros when there is no queue.
/// @return 0, or -1 for null.
QEL_SYS_API int ZYNSysMainThreadMsgQGetCounters(ZYNSysMainThreadMsgQCounters* out);
