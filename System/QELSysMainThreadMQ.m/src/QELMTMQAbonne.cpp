// Queue subscriptions: a private main-thread queue whose messages reach a
// plain function through a subscriber command.
#include "QELMTMQAbonne.h"

#include <new>

#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"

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

  // The subscriber does not test the class: the private queue keeps the
  // one-by-one policy, so only single-message notifications reach it.
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/,
                                              QELNotification* notification) override {
    if (!notification) return 1;
    if (_callback)
      _callback(static_cast<QELMsgQSingleMsgNotif*>(notification)->_message.GetPointer());
    return 1;
  }

 private:
  QELMTMQCallback _callback;
  QELMainThreadMessageQueue* _queue;
};

}  // namespace

QELMainThreadMessageQueue* QELMTMQAbonne(QELMTMQCallback callback, QELCommand** subscriber) {
  auto* queue = new (std::nothrow) QELMainThreadMessageQueue(nullptr);
  QELCommand* made = queue ? new QELMTMQSubscriber(queue, callback) : nullptr;
  if (subscriber) *subscriber = made;
  return queue;
}

void QELMTMQRemoveAll(QELCommand* subscriber) {
  if (subscriber) subscriber->RequestDelayedDestruction();
}
