// Queue subscriptions: a private main-thread queue whose messages reach a
// plain function through a subscriber command.
#include "QELMTMQAbonne.h"

#include "QELMTMQSubscriber.h"
#include "QELThreads.h"

namespace {

// QELMTMQAbonne's target: the client's plain function; a null one is
// given nothing. Main thread only.
struct QELMTMQFunctionTarget {
  void operator()(QELThrMessage* message) const {
    if (callback) callback(message);
  }
  QELMTMQCallback callback;
};

}  // namespace

QELMainThreadMessageQueue* QELMTMQAbonne(QELMTMQCallback callback, QELCommand** subscriber) {
  QEL_ASSERT_MAIN_THREAD("QELMTMQAbonne");
  return QELMTMQSubscribe<QELMTMQFunctionTarget>(subscriber, callback);
}

void QELMTMQRemoveAll(QELCommand* subscriber) {
  QEL_ASSERT_MAIN_THREAD("QELMTMQRemoveAll");
  if (subscriber) subscriber->RequestDelayedDestruction();
}
