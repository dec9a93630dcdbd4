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
// Threads: any thread, except where a member says otherwise. The queue's
// consumer is the one thread at a time that drains it (the main thread
// while it reacts from the main loop); reacting from the main loop is main
// thread only. The thread that owns the queue (the one that made it, unless
// it handed it over) destroys it once no other thread uses it.
//
// Memory ordering: a message's contents written before `PutMsg` are visible
// to whoever takes it out (the put is a release, the take an acquire). The
// schedule policy carries no other data: it is set and read relaxed, and
// the consumer reads it once per pass.
class QEL_HOST_API QELThrMessageQueue {
 public:
  // Any thread, which then owns the queue.
  explicit QELThrMessageQueue(const char* name = nullptr);
  // A copy is a new, empty queue with the same name and policy; it is not
  // listed under the name. Assignment copies the policy only.
  QELThrMessageQueue(const QELThrMessageQueue& other);
  QELThrMessageQueue& operator=(const QELThrMessageQueue& other);

  // Virtual operations, in slot order.
  // Drops the messages still waiting and closes the descriptor. The thread
  // that owns it; main thread only while it reacts from the main loop.
  virtual ~QELThrMessageQueue();
  // Queues the message, taking one reference of its own. Gives 0, or -1 for
  // null or when memory runs out. Any thread.
  virtual int PutMsg(QELThrMessage* message);
  // Take the oldest or the newest waiting message out; empty when none. Any thread.
  virtual QELThrMessage_var GetFirstMessage();
  virtual QELThrMessage_var GetLastMessage();
  // Takes every waiting message out as a null-terminated malloc array that
  // holds one reference each (the caller frees it); null when none. Any thread.
  virtual QELThrMessage** GetMessages(int* count);
  // The queue listed under `name` that accepts connections, or null. Any thread.
  virtual QELThrMessageQueue* Connect(const char* name);
  // Lists the queue under its name (non-zero) or withdraws it (0). Gives 0,
  // or -1 for a queue without a name. Any thread.
  virtual int AcceptExternConnections(int accept);
  // Sets how the consumer hands messages over, from its next pass on. Gives
  // 0, or -1 for a queue that could not be made. Any thread.
  virtual int SetPolicy(QELMsgQSchedulePolicy policy);
  // Blocks up to `timeoutMs` (-1: for ever) until a message waits. Gives the
  // number waiting, 0 on timeout. Any thread.
  virtual int Wait(int timeoutMs);
  // Has the queue drained on the main thread whenever messages wait, through
  // the main-thread library's `MainThreadAddFD`, found at run time by name.
  // Gives 0, or -1 when that library or function cannot be found. Main
  // thread only.
  virtual int ReactFromMainLoop();
  // Ends that, through `MainThreadRemFD`; the destructor does it too when
  // the queue still reacts. Main thread only.
  virtual int CeaseReactingFromMainLoop();
  // Receive the messages; the defaults drop them. Called on the consumer's
  // thread, by `WaitFromThrMessageQ`.
  virtual QELMsgQLoopControl MessageHandler(QELThrMessage_var message);
  virtual QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages);
  // The queue that handles this queue's messages: itself. Any thread.
  virtual QELThrMessageQueue* GetHandler();
  // The wake-up descriptor. Any thread.
  virtual int GetPort();

  // Hands the waiting messages to the handlers on the calling thread. With
  // `QELMsgQStopWhenEmpty` it hands over the messages waiting at the call
  // and returns; with `QELMsgQStopOnTimeout` it goes on until `timeoutMs`
  // has passed (-1: until a handler says stop). At most `maxMessages`
  // messages are handed over (0: no limit). A handler's `QELMsgQStop` ends
  // the call; the messages not handed over stay queued, in order. Gives
  // the number handed over. The consumer only: one thread at a time.
  int WaitFromThrMessageQ(int timeoutMs, int maxMessages, QELMsgQStopPolicy stopPolicy);

  // The queue listed under `name` that accepts connections, or null. Any thread.
  static QELThrMessageQueue* Find(const char* name);

  // The name, or null; the policy; the messages waiting now. Any thread.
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
