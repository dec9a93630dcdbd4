// Queue subscriptions with data: a private main-thread queue whose messages
// reach a function with the client's data through a subscriber command.
#include "QELMTMQAbonneData.h"

#include "QELMTMQSubscriber.h"
#include "QELThreads.h"

namespace {

// QELMTMQAbonneWithData's target: the client's function and data; a null
// function is given nothing. Frees the data with `release`, when there is
// one, as it goes. Main thread only.
class QELMTMQDataTarget {
 public:
  QELMTMQDataTarget(QELMTMQDataCallback callback, void* data, QELMTMQDataRelease release)
      : _callback(callback), _data(data), _release(release) {}
  QELMTMQDataTarget(const QELMTMQDataTarget&) = delete;
  QELMTMQDataTarget& operator=(const QELMTMQDataTarget&) = delete;
  ~QELMTMQDataTarget() {
    if (_release) _release(_data);
  }

  void operator()(QELThrMessage* message) const {
    if (_callback) _callback(message, _data);
  }

 private:
  QELMTMQDataCallback _callback;
  void* _data;
  QELMTMQDataRelease _release;
};

}  // namespace

QELMainThreadMessageQueue* QELMTMQAbonneWithData(QELMTMQDataCallback callback, void* data,
                                                 QELCommand** subscriber) {
  QEL_ASSERT_MAIN_THREAD("QELMTMQAbonneWithData");
  return QELMTMQSubscribe<QELMTMQDataTarget>(subscriber, callback, data, nullptr);
}

QELMainThreadMessageQueue* QELMTMQAbonneWithOwnedData(QELMTMQDataCallback callback, void* data,
                                                      QELMTMQDataRelease release,
                                                      QELCommand** subscriber) {
  QEL_ASSERT_MAIN_THREAD("QELMTMQAbonneWithOwnedData");
  QELCommand* made = nullptr;
  QELMainThreadMessageQueue* queue =
      QELMTMQSubscribe<QELMTMQDataTarget>(&made, callback, data, release);
  if (!made && release) release(data);  // no target was made to hold it
  if (subscriber) *subscriber = made;
  return queue;
}
