// The main-thread message queue: a thread message queue whose messages reach
// a destination command as notifications on the main thread.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELThrMessageQueue.h"

struct QELMainThreadMQBacklog;
struct QELShareCount;

// Each message the queue's handlers receive is sent by the queue's own
// sender command ("CommunicationCommand") to the destination command, as a
// QELMsgQSingleMsgNotif, or a batch as one QELMsgQMultipleMsgsNotif. While
// the application's notifier is busy, a single message is deferred to a
// later turn of the event loop instead. Single messages reach the
// destination in the order they were put, deferred or not: one that comes
// while older ones are deferred waits behind them, busy or not, and all
// follow within one re-test of the busy count once it is 0. A batch is
// never deferred.
//
// The destination starts as the sender itself. The handlers run on the
// thread that drains the queue, the main thread; other threads only put
// messages through the base. Queues are made with the global new.
//
// Main thread only, but for what the base allows any thread (PutMsg and
// the like) and GetMainThreadMessageQueue.
class QEL_SYS_API QELMainThreadMessageQueue : public QELThrMessageQueue {
 public:
  explicit QELMainThreadMessageQueue(const char* name = nullptr);
  // Copies share the sender and the destination; the last of the queues
  // that share a sender hands it to the cleaner. Main thread only.
  QELMainThreadMessageQueue(const QELMainThreadMessageQueue& other);
  QELMainThreadMessageQueue& operator=(const QELMainThreadMessageQueue& other);
  // Hands the sender to the cleaner. Deferred messages still pending are
  // dropped: their records no longer reach this queue. Main thread only.
  ~QELMainThreadMessageQueue() override;

  // The process's main-thread queue, made with the main-thread subscription
  // command on the first call. The first call must come from one thread
  // before any other asks; after it, any thread.
  static QELMainThreadMessageQueue* GetMainThreadMessageQueue();

  // Null restores the sender as destination. Main thread only.
  void SetDestinationCommand(QELCommand* destination);
  // The sender and the destination. Main thread only.
  QELCommand* GetSender() const { return _sender; }
  QELCommand* GetDestination() const { return _destination; }

  // Delivers the message at once, or defers it while the notifier is busy.
  // Gives 0. Main thread only.
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override;
  // Delivers the batch at once, whatever the busy count; the notification
  // takes the array over. Gives 1. Main thread only.
  QELMsgQLoopControl MultipleMessagesHandler(QELThrMessage** messages) override;

 private:
  friend struct QELMainThreadMQDelayList;

  static QELMainThreadMessageQueue* S_MainMsgQ;

  QELCommand* _sender;
  QELCommand* _destination;
  // The count of the copies that share `_sender`; null while this queue
  // holds it alone.
  mutable QELShareCount* _senderShares = nullptr;
  // The deferred messages waiting to be handed back to this queue, made at
  // its first deferral; not shared with copies.
  QELMainThreadMQBacklog* _backlog = nullptr;
};

// Does what GetMainThreadMessageQueue does and gives the same queue, on the
// same terms.
extern "C" QEL_SYS_API QELMainThreadMessageQueue* InstallQELMainThreadMessageQueue();
