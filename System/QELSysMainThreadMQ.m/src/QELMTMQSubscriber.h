// The subscriber command of a private main-thread queue, over the kind of
// target it hands the messages to, and the making of a subscription.
#pragma once

#include <utility>

#include "QELCommand.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELPlainCommand.h"
#include "QELThrMessage.h"

// The destination of a private queue. Owns the queue: its destructor takes
// the queue down, and the target, called with each message, goes after it,
// so that the target outlives every delivery. Main thread only.
template <typename Target>
class QELMTMQSubscriber : public QELCommand {
 public:
  template <typename... Arguments>
  explicit QELMTMQSubscriber(QELMainThreadMessageQueue* queue, Arguments&&... target)
      : QELCommand(nullptr, nullptr), _target{std::forward<Arguments>(target)...}, _queue(queue) {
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
  // reaches the target one message at a time, in order. Any other
  // notification carries no message for it.
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/,
                                              QELNotification* notification) override {
    if (!notification) return 1;
    const char* kind = notification->IsA();
    if (kind == QELMsgQSingleMsgNotif::ClassName()) {
      _target(static_cast<QELMsgQSingleMsgNotif*>(notification)->_message.GetPointer());
    } else if (kind == QELMsgQMultipleMsgsNotif::ClassName()) {
      QELThrMessage** messages = static_cast<QELMsgQMultipleMsgsNotif*>(notification)->_messages;
      for (QELThrMessage** m = messages; m && *m; ++m) _target(*m);
    }
    return 1;
  }

 private:
  Target _target;
  QELMainThreadMessageQueue* _queue;
};

// Makes a private main-thread queue, reacting from the main loop, and its
// subscriber, whose target is made of `target`. Stores the subscriber
// through `subscriber` (when not null; null when it could not be made).
// Gives the queue, or null. Main thread only.
template <typename Target, typename... Arguments>
QELMainThreadMessageQueue* QELMTMQSubscribe(QELCommand** subscriber, Arguments&&... target) {
  QELMainThreadMessageQueue* queue = QELMakeMainThreadMessageQueue();
  QELCommand* made =
      queue ? new QELMTMQSubscriber<Target>(queue, std::forward<Arguments>(target)...) : nullptr;
  if (subscriber) *subscriber = made;
  return queue;
}
