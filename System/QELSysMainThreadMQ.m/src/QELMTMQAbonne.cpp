// Queue subscriptions: a private main-thread queue whose messages reach a
// plain function through a subscriber command.
#include "QELMTMQAbonne.h"

#include <new>

#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELPlainCommand.h"
#include "QELThreads.h"

namespace {

// The destination of a private queue. Owns the queue: its destructor takes
// the queue down. Main thread only.
class QELMTMQSubscriber : public QELCommand {
 public:
  QELMTMQSubscriber(QELMainThreadMessageQueue* queue, QELMTMQCallback callback)
      : QELCommand(nullptr, nullptr), _callback(callback), _queue(queue) {
    if (_queue) {
      _queue->SetDestinationCommand(this);
      _queue->ReactFromMainLoop();
    }
  }
  QELMTMQSubscriber(const QELMTMQSubscriber&) = delete;
  QELMTMQSubscriber& operator=(const QELMTMQSubscriber&) = delete;

  ~QELMTMQSubscriber() override {
    if (_queue) {
      _queue->SetDestinationCommand(nullptr);
      _queue->CeaseReactingFromMainLoop();
      delete _queue;
      _queue = nullptr;
    }
  }

  // The client owns the queue and may set the batch policy on it: a batch
  // reaches the client's function one message at a time, in order. Any
  // other notification carries no message for it.
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/,
                                              QELNotification* notification) override {
    if (!notification || !_callback) return 1;
    const char* kind = notification->IsA();
    if (kind == QELMsgQSingleMsgNotif::ClassName()) {
      _callback(static_cast<QELMsgQSingleMsgNotif*>(notification)->_message.GetPointer());
    } else if (kind == QELMsgQMultipleMsgsNotif::ClassName()) {
      QELThrMessage** messages = static_cast<QELMsgQMultipleMsgsNotif*>(notification)->_messages;
      for (QELThrMessage** m = messages; m && *m; ++m) _callback(*m);
    }
    return 1;
  }

 private:
  QELMTMQCallback _callback;
  QELMainThreadMessageQueue* _queue;
};

}  // namespace

QELMainThreadMessageQueue* QELMTMQAbonne(QELMTMQCallback callback, QELCommand** subscriber) {
  QEL_ASSERT_MAIN_THREAD("QELMTMQAbonne");
  QELMainThreadMessageQueue* queue = QELMakeMainThreadMessageQueue();
  QELCommand* made = queue ? new QELMTMQSubscriber(queue, callback) : nullptr;
  if (subscriber) *subscriber = made;
  return queue;
}

void QELMTMQRemoveAll(QELCommand* subscriber) {
  QEL_ASSERT_MAIN_THREAD("QELMTMQRemoveAll");
  if (subscriber) subscriber->RequestDelayedDestruction();
}
