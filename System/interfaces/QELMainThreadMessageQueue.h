/// @file
/// The main-thread message queue: a thread message queue whose messages reach
/// a destination command as notifications on the main thread.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessageQueue.h"
#include "QELThreads.h"

struct QELMainThreadMQBacklog;
struct QELShareCount;

/// Each message the queue's handlers receive is sent by the queue's own
/// sender command ("CommunicationCommand") to the destination command, as a
/// QELMsgQSingleMsgNotif, or a batch as one QELMsgQMultipleMsgsNotif. While
/// the application's notifier is busy, a single message is deferred to a
/// later turn of the event loop instead. Single messages reach the
/// destination in the order they were put, deferred or not: one that comes
/// while older ones are deferred waits behind them, busy or not, and all
/// follow within one re-test of the busy count once it is 0. A batch is
/// never deferred.
///
/// The destination starts as the sender itself, which ignores what it
/// receives. The handlers run on the thread that drains the queue, the
/// main thread (ReactFromMainLoop); other threads only put messages
/// through the base. Queues are made with the global new.
///
/// Main thread only, but for what the base allows any thread (PutMsg and
/// the like) and GetMainThreadMessageQueue.
class QEL_SYS_API QELMainThreadMessageQueue : public QELThrMessageQueue {
 public:
  /// Makes a queue with its sender; the destination is the sender until
  /// SetDestinationCommand. Main thread only.
  /// @param name Its name, under which it is listed (a replay finds it
  ///        there); null for none.
  explicit QELMainThreadMessageQueue(const char* name = nullptr);
  /// Copies share the sender and the destination; the last of the queues
  /// that share a sender hands it to the cleaner. Main thread only.
  /// @param other The queue copied.
  QELMainThreadMessageQueue(const QELMainThreadMessageQueue& other);
  /// Shares the other queue's sender and destination. Main thread only.
  /// @param other The queue copied.
  /// @return This queue.
  QELMainThreadMessageQueue& operator=(const QELMainThreadMessageQueue& other);
  /// Hands the sender to the cleaner. Deferred messages still pending are
  /// dropped: their records no longer reach this queue. Main thread only.
  ~QELMainThreadMessageQueue() override;

  /// The process's main-thread queue, made with the main-thread subscription
  /// command on the first call. The first call must come from one thread
  /// before any other asks; after it, any thread.
  /// @return The queue, kept for the life of the process; null when it
  ///         could not be made.
  static QELMainThreadMessageQueue* GetMainThreadMessageQueue();

  /// Sets the command that receives the queue's messages. Main thread only.
  /// @param destination The command (not owned: it must outlive its use by
  ///        the queue); null restores the sender as destination.
  void SetDestinationCommand(QELCommand* destination);
  /// The command that sends the queue's notifications. Main thread only.
  /// @return The sender, the queue's.
  QELCommand* GetSender() const { return _sender; }
  /// The command that receives them. Main thread only.
  /// @return The destination.
  QELCommand* GetDestination() const QEL_REQUIRES(QELMainThread) { return _destination; }

  /// Delivers the message at once, or defers it while the notifier is busy.
  /// Main thread only.
  /// @param message A handle that holds the message.
  /// @return 0 (go on).
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override;
  /// Delivers the batch at once, whatever the busy count. Main thread only.
  /// @param messages The batch; the notification takes the array over.
  /// @return 1 (stop the pass).
  QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages) override;

 private:
  friend struct QELMainThreadMQDelayList;

  static QELMainThreadMessageQueue* S_MainMsgQ;

  QELCommand* _sender;
  QELCommand* _destination QEL_GUARDED_BY(QELMainThread);
  // The count of the copies that share `_sender`; null while this queue
  // holds it alone.
  mutable QELShareCount* _senderShares = nullptr;
  // The deferred messages waiting to be handed back to this queue, made at
  // its first deferral; not shared with copies.
  QELMainThreadMQBacklog* _backlog QEL_GUARDED_BY(QELMainThread) = nullptr;
};

/// Does what GetMainThreadMessageQueue does and gives the same queue, on the
/// same terms.
/// @return The process's main-thread queue; null when it could not be made.
extern "C" QEL_SYS_API QELMainThreadMessageQueue* InstallQELMainThreadMessageQueue();
