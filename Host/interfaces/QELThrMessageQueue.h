/// @file
/// Thread message queues: many producers, one consumer.
#pragma once

#include <cstdint>

#include "QELHostExport.h"
#include "QELThrMessage.h"
#include "QELThreads.h"

/// What a handler tells the draining loop: go on, or stop after this message.
enum QELMsgQLoopControl {
  QELMsgQContinue = 0,  ///< go on with the next message
  QELMsgQStop = 1       ///< stop after this one
};
/// How the queue hands messages over: one call per message, or one batch.
enum QELMsgQSchedulePolicy {
  QELMsgQOneByOne = 0,  ///< one MessageHandler call per message
  QELMsgQBatch = 1      ///< one MultipleMessagesHandler call per pass
};
/// When `WaitFromThrMessageQ` returns: after the timeout, or as soon as the
/// messages waiting when it was called have been handed over.
enum QELMsgQStopPolicy {
  QELMsgQStopOnTimeout = 0,  ///< once the timeout has passed
  QELMsgQStopWhenEmpty = 1   ///< once the messages waiting at the call are handed over
};

/// What a queue has carried since it was made. The values are read one by one
/// with relaxed loads while producers may put: each is exact, their sum a
/// snapshot of nearly the same moment.
struct QELThrMsgQCounters {
  std::uint64_t puts;          ///< messages put
  std::uint64_t takes;         ///< messages taken out (handed over, or taken by a Get*)
  std::uint64_t depth;         ///< messages waiting now
  std::uint64_t highestDepth;  ///< the most that waited at once
};

/// A queue of thread messages. `PutMsg` from any thread; the messages are
/// handed, in the order put, to `MessageHandler` (or as one batch to
/// `MultipleMessagesHandler`) by `WaitFromThrMessageQ` on the consuming
/// thread. The wake-up descriptor (`GetPort`) is readable while messages wait.
///
/// A queue made with a name is listed in a process-wide directory, so that
/// `Connect` finds it, until it is destroyed or stops accepting connections.
///
/// Threads: any thread, except where a member says otherwise. The queue's
/// consumer is the one thread at a time that drains it (the main thread
/// while it reacts from the main loop); reacting from the main loop is main
/// thread only. The thread that owns the queue (the one that made it, unless
/// it handed it over) destroys it once no other thread uses it.
///
/// Memory ordering: a message's contents written before `PutMsg` are visible
/// to whoever takes it out (the put is a release, the take an acquire). The
/// schedule policy carries no other data: it is set and read relaxed, and
/// the consumer reads it once per pass.
class QEL_HOST_API QELThrMessageQueue {
 public:
  /// Makes a queue; Usable says whether it could be made. Any thread, which
  /// then owns the queue.
  /// @param name Its name, copied, under which it is listed; null for none.
  explicit QELThrMessageQueue(const char* name = nullptr);
  /// A copy is a new, empty queue with the same name and policy; it is not
  /// listed under the name.
  /// @param other The queue copied.
  QELThrMessageQueue(const QELThrMessageQueue& other);
  /// Assignment copies the policy only.
  /// @param other The queue copied.
  /// @return This queue.
  QELThrMessageQueue& operator=(const QELThrMessageQueue& other);

  // Virtual operations, in slot order.
  /// Drops the messages still waiting and closes the descriptor. The thread
  /// that owns it; main thread only while it reacts from the main loop.
  virtual ~QELThrMessageQueue();
  /// Queues the message. Any thread.
  /// @param message The message; the queue takes one reference of its own,
  ///        and the caller keeps its own.
  /// @return 0, or -1 for null, for a queue that is not usable or when
  ///         memory runs out.
  virtual int PutMsg(QELThrMessage* message);
  /// Takes the oldest waiting message out. Any thread.
  /// @return A handle that holds it; empty when none waits.
  virtual QELThrMessage_var GetFirstMessage();
  /// Takes the newest waiting message out. Any thread.
  /// @return A handle that holds it; empty when none waits.
  virtual QELThrMessage_var GetLastMessage();
  /// Takes every waiting message out. Any thread.
  /// @param count Receives how many (when not null).
  /// @return A null-terminated malloc array that holds one reference each,
  ///         the caller's (QELReleaseMessages releases and frees it); null
  ///         when none waits.
  virtual QELThrMessage** GetMessages(int* count);
  /// Finds the queue listed under `name`. Any thread.
  /// @param name A queue's name.
  /// @return The queue listed under it that accepts connections, or null.
  virtual QELThrMessageQueue* Connect(const char* name);
  /// Lists the queue under its name, or withdraws it. Any thread.
  /// @param accept Non-zero lists it; 0 withdraws it.
  /// @return 0, or -1 for a queue without a name.
  virtual int AcceptExternConnections(int accept);
  /// Sets how the consumer hands messages over, from its next pass on. Any
  /// thread.
  /// @param policy One call per message, or one batch.
  /// @return 0, or -1 for a queue that could not be made.
  virtual int SetPolicy(QELMsgQSchedulePolicy policy);
  /// Blocks until a message waits. Any thread.
  /// @param timeoutMs How long to wait, in milliseconds; -1 waits for ever.
  /// @return The number waiting, 0 on timeout.
  virtual int Wait(int timeoutMs);
  /// Has the queue drained on the main thread whenever messages wait, through
  /// the main-thread library's `MainThreadAddFD`, found at run time by name.
  /// Main thread only.
  /// @return 0, or -1 when that library or function cannot be found, or for
  ///         a queue that is not usable.
  virtual int ReactFromMainLoop();
  /// Ends that, through `MainThreadRemFD`; the destructor does it too when
  /// the queue still reacts. Main thread only.
  /// @return 0, or -1 when that library or function cannot be found, or for
  ///         a queue that is not usable.
  virtual int CeaseReactingFromMainLoop();
  /// Receives one message; the default drops it. Called on the consumer's
  /// thread, by `WaitFromThrMessageQ`.
  /// @param message A handle that holds the message for the call.
  /// @return Whether the draining goes on.
  virtual QELMsgQLoopControl MessageHandler(QELThrMessage_var message);
  /// Receives a batch; the default drops it. Called on the consumer's
  /// thread, by `WaitFromThrMessageQ`, under the batch policy.
  /// @param messages A null-terminated malloc array that holds one
  ///        reference each, the handler's to release and free.
  /// @return Whether the draining goes on.
  virtual QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages);
  /// The queue that handles this queue's messages. Any thread.
  /// @return This queue.
  virtual QELThrMessageQueue* GetHandler();
  /// The wake-up descriptor, readable while messages wait. Any thread.
  /// @return The descriptor, the queue's own; -1 for a queue that is not
  ///         usable.
  virtual int GetPort();

  /// Hands the waiting messages to the handlers on the calling thread. With
  /// `QELMsgQStopWhenEmpty` it hands over the messages waiting at the call
  /// and returns; with `QELMsgQStopOnTimeout` it goes on until `timeoutMs`
  /// has passed (-1: until a handler says stop). A handler's `QELMsgQStop`
  /// ends the call; the messages not handed over stay queued, in order. The
  /// consumer only: one thread at a time.
  /// @param timeoutMs How long it may go on, in milliseconds.
  /// @param maxMessages At most this many are handed over; 0 for no limit.
  /// @param stopPolicy When it returns.
  /// @return The number handed over.
  int WaitFromThrMessageQ(int timeoutMs, int maxMessages, QELMsgQStopPolicy stopPolicy);

  /// Finds the queue listed under `name`. Any thread.
  /// @param name A queue's name.
  /// @return The queue listed under it that accepts connections, or null.
  static QELThrMessageQueue* Find(const char* name);

  /// The queue's name. Any thread.
  /// @return The name, valid while the queue lives; null for none.
  const char* GetName() const;
  /// How the consumer hands messages over. Any thread.
  /// @return The policy.
  QELMsgQSchedulePolicy GetPolicy() const;
  /// The messages waiting now. Any thread.
  /// @return Their count.
  int Count() const;
  /// Copies the queue's counters; zeros for a queue that could not be made.
  /// Any thread.
  /// @param out Filled.
  /// @return 0, or -1 for null.
  int GetCounters(QELThrMsgQCounters* out) const;
  /// Whether the queue could be made. One that could not (no memory, or no
  /// descriptor left) takes no message (`PutMsg` gives -1), hands none over
  /// and has no descriptor; destroying it is all that is left to do. Any
  /// thread.
  /// @return False when it could not.
  bool Usable() const;

 private:
  struct State;
  static State* MakeState(const char* name);
  int StopReacting() QEL_REQUIRES(QELMainThread);
  QELThrMessage_var TakeOne(bool front);

  State* _state;
};
