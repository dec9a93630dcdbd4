// Thread message queues: many producers, one consumer.
#pragma once

#include <cstdint>

#include "QELHostExport.h"
#include "QELThrMessage.h"

// What a handler tells the draining loop: go on, or stop after this message.
enum QELMsgQLoopControl { QELMsgQContinue = 0, QELMsgQStop = 1 };
// How the queue hands messages over: one call per message, or one batch.
enum QELMsgQSchedulePolicy { QELMsgQOneByOne = 0, QELMsgQBatch = 1 };
// When `WaitFromThrMessageQ` returns: after the timeout, or as soon as the
// messages waiting when it was called have been handed over.
enum QELMsgQStopPolicy { QELMsgQStopOnTimeout = 0, QELMsgQStopWhenEmpty = 1 };

// What a queue has carried since it was made. The values are read one by one
// with relaxed loads while producers may put: each is exact, their sum a
// snapshot of nearly the same moment.
struct QELThrMsgQCounters {
  std::uint64_t puts;          // messages put
  std::uint64_t takes;         // messages taken out (handed over, or taken by a Get*)
  std::uint64_t depth;         // messages waiting now
  std::uint64_t highestDepth;  // the most that waited at once
};

// A queue of thread messages. `PutMsg` from any thread; the messages are
// handed, in the order put, to `MessageHandler` (or as one batch to
// `MultipleMessagesHandler`) by `WaitFromThrMessageQ` on the consuming
// thread. The wake-up descriptor (`GetPort`) is readable while messages wait.
//
// A queue made with a name is listed in a process-wide directory, so that
// `Connect` finds it, until it is destroyed or stops accepting connections.
//
// Memory ordering: a message's contents written before `PutMsg` are visible
// to whoever takes it out (the put is a release, the take an acquire).
class QEL_HOST_API QELThrMessageQueue {
 public:
  explicit QELThrMessageQueue(const char* name = nullptr);
  QELThrMessageQueue(const QELThrMessageQueue& other);
  QELThrMessageQueue& operator=(const QELThrMessageQueue& other);

  // Virtual operations, in slot order.
  // Drops the messages still waiting and closes the descriptor.
  virtual ~QELThrMessageQueue();
  // Queues the message, taking one reference of its own. Gives 0, or -1 for
  // null or when memory runs out. Any thread.
  virtual int PutMsg(QELThrMessage* message);
  // Take the oldest or the newest waiting message out; empty when none. Any thread.
  virtual QELThrMessage_var GetFirstMessage();
  virtual QELThrMessage_var GetLastMessage();
  // Takes every waiting message out as a null-terminated malloc array that
  // holds one reference each (the caller frees it); null when none.
  virtual QELThrMessage** GetMessages(int* count);
  // The queue listed under `name` that accepts connections, or null. Any thread.
  virtual QELThrMessageQueue* Connect(const char* name);
  // Lists the queue under its name (non-zero) or withdraws it (0). Gives 0,
  // or -1 for a queue without a name.
  virtual int AcceptExternConnections(int accept);
  virtual int SetPolicy(QELMsgQSchedulePolicy policy);
  // Blocks up to `timeoutMs` (-1: for ever) until a message waits. Gives the
  // number waiting, 0 on timeout. Any thread.
  virtual int Wait(int timeoutMs);
  // Has the queue drained on the main thread whenever messages wait, through
  // the main-thread library's `MainThreadAddFD`, found at run time by name.
  // Gives 0, or -1 when that library or function cannot be found.
  virtual int ReactFromMainLoop();
  // Ends that, through `MainThreadRemFD`; the destructor does it too when
  // the queue still reacts.
  virtual int CeaseReactingFromMainLoop();
  // Receive the messages; the defaults drop them.
  virtual QELMsgQLoopControl MessageHandler(QELThrMessage_var message);
  virtual QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages);
  // The queue that handles this queue's messages: itself.
  virtual QELThrMessageQueue* GetHandler();
  // The wake-up descriptor.
  virtual int GetPort();

  // Hands the waiting messages to the handlers on the calling thread. With
  // `QELMsgQStopWhenEmpty` it hands over the messages waiting at the call
  // and returns; with `QELMsgQStopOnTimeout` it goes on until `timeoutMs`
  // has passed (-1: until a handler says stop). At most `maxMessages`
  // messages are handed over (0: no limit). A handler's `QELMsgQStop` ends
  // the call; the messages not handed over stay queued, in order. Gives
  // the number handed over. One consumer at a time.
  int WaitFromThrMessageQ(int timeoutMs, int maxMessages, QELMsgQStopPolicy stopPolicy);

  // The queue listed under `name` that accepts connections, or null. Any thread.
  static QELThrMessageQueue* Find(const char* name);

  const char* GetName() const;
  QELMsgQSchedulePolicy GetPolicy() const;
  int Count() const;
  // Fills `out`; zeros for a queue that could not be made. Gives 0, or -1
  // for null. Any thread.
  int GetCounters(QELThrMsgQCounters* out) const;
  // False when the queue could not be made (no memory, or no descriptor
  // left): it then takes no message (`PutMsg` gives -1), hands none over and
  // has no descriptor; destroying it is all that is left to do. Any thread.
  bool Usable() const;

 private:
  struct State;
  static State* MakeState(const char* name);
  int StopReacting();
  QELThrMessage_var TakeOne(bool front);

  State* _state;
};
