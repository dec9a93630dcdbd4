// The main-thread message queue, its singleton and the main-thread
// subscription command.
#include "QELMainThreadMessageQueue.h"

#include <new>
#include <utility>

#include "QELDisconnectionManager.h"
#include "QELMainThreadMQDelayData.h"
#include "QELMsgQNotification.h"
#include "QELNotifier.h"
#include "QELPlainCommand.h"
#include "QELShareCount.h"
#include "QELSlowCallback.h"
#include "QELThreads.h"
#include "QELTrace.h"

QELMainThreadMessageQueue* QELMainThreadMessageQueue::S_MainMsgQ = nullptr;

namespace {

// Set at load; cleared by the first request for the main-thread queue.
int gCreateMainQueue = 1;
QELCommand* gSubscriptionCommand = nullptr;

// Sends a queue's notification to its destination, timed for the
// slow-callback warning under the queue's name. Main thread only.
void Deliver(QELCommand* sender, QELCommand* destination, QELNotification* notification,
             const QELMainThreadMessageQueue* queue) {
  const QELSlowCallbackTimer timer("delivery from queue", [queue] { return queue->GetName(); });
  sender->SendNotification(destination, notification);
  timer.End();
}

}  // namespace

QELCommand* QELMainThreadSubscriptionCommand() {
  return gSubscriptionCommand;
}

QELMainThreadMessageQueue* QELMakeMainThreadMessageQueue() {
  auto* queue = new (std::nothrow) QELMainThreadMessageQueue(nullptr);
  if (queue && !queue->Usable()) {
    delete queue;
    return nullptr;
  }
  return queue;
}

QELMainThreadMessageQueue::QELMainThreadMessageQueue(const char* name)
    : QELThrMessageQueue(name),
      _sender(new QELPlainCommand(nullptr, QELString("CommunicationCommand"))),
      _destination(_sender) {}

// Copies share the sender; the last of them to go hands it to the cleaner.
QELMainThreadMessageQueue::QELMainThreadMessageQueue(const QELMainThreadMessageQueue& other)
    : QELThrMessageQueue(other),
      _sender(other._sender),
      _destination(other._destination),
      _senderShares(other._sender ? QELShareCount::Join(other._senderShares) : nullptr) {}

QELMainThreadMessageQueue& QELMainThreadMessageQueue::operator=(
    const QELMainThreadMessageQueue& other) {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMessageQueue::operator=");
  if (this == &other) return *this;
  QELShareCount* shares = other._sender ? QELShareCount::Join(other._senderShares) : nullptr;
  QELThrMessageQueue::operator=(other);
  if (QELShareCount::Leave(_senderShares)) QELCleaner::DeleteOnTransactionEnd(_sender);
  _sender = other._sender;
  _destination = other._destination;
  _senderShares = shares;
  return *this;
}

QELMainThreadMessageQueue::~QELMainThreadMessageQueue() {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMessageQueue::~QELMainThreadMessageQueue");
  // Records still waiting to hand a message back must never reach this
  // queue once it is gone.
  QELMainThreadMQDelayList::DropQueue(this);
  if (QELShareCount::Leave(_senderShares)) QELCleaner::DeleteOnTransactionEnd(_sender);
  _sender = nullptr;
  _destination = nullptr;
}

QELMainThreadMessageQueue* QELMainThreadMessageQueue::GetMainThreadMessageQueue() {
  if (gCreateMainQueue) {
    gCreateMainQueue = 0;
    S_MainMsgQ = QELMakeMainThreadMessageQueue();
    gSubscriptionCommand = new QELPlainCommand(nullptr, QELString("MTMsgQSubscriptor"));
  }
  return S_MainMsgQ;
}

void QELMainThreadMessageQueue::SetDestinationCommand(QELCommand* destination) {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMessageQueue::SetDestinationCommand");
  _destination = destination ? destination : _sender;
}

QELMsgQLoopControl QELMainThreadMessageQueue::MessageHandler(QELThrMessage_var message) {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMessageQueue::MessageHandler");
  QELThrMessage* m = message.GetPointer();
  const bool interaction = m && m->IsAKindOf(QELSysThrMsgTTI::ClassName());
  QELDisconnectionManager* manager = QELDisconnectionManager::GetManager();
  const bool bracket = manager && interaction;
  if (bracket) manager->TransactionToIgnoreBegins();

  const QELNotifier* notifier = QELNotifier::QELAppInt;
  if (QELTraceActive()) QELTraceCounter("busy count", notifier ? notifier->_busyCount : 0);
  const bool handedBack = QELMainThreadMQDelayList::TakeHandBack(this, m);
  if (!handedBack && QELMainThreadMQDelayList::Backlogged(this)) {
    // Older messages of this queue are deferred: this one waits behind
    // them, busy or not, so that none overtakes another.
    QELMainThreadMQDelayList::Hold(this, std::move(message));
  } else if (!notifier || notifier->_busyCount == 0) {
    // The handle goes to the notification: no extra reference per message.
    auto* notification = new QELMsgQSingleMsgNotif(this, std::move(message));
    if (notification) {
      if (_sender)
        Deliver(_sender, _destination, notification, this);
      else
        notification->Release();  // nobody to send it: do not leak it
    }
  } else {
    QELMainThreadMQDelayList::Defer(this, message);
  }

  if (bracket) manager->TransactionToIgnoreEnds();
  return QELMsgQContinue;
}

QELMsgQLoopControl QELMainThreadMessageQueue::MultipleMessagesHandler(QELThrMessage** messages) {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMessageQueue::MultipleMessagesHandler");
  auto* notification = new QELMsgQMultipleMsgsNotif(this, messages);
  if (!notification) {
    // The notification would have taken the array over: without one, the
    // array and its references are dropped here, so that nothing leaks.
    QELReleaseMessages(messages);
  } else if (_sender) {
    Deliver(_sender, _destination, notification, this);
  } else {
    notification->Release();
  }
  return QELMsgQStop;
}

QELMainThreadMessageQueue* InstallQELMainThreadMessageQueue() {
  return QELMainThreadMessageQueue::GetMainThreadMessageQueue();
}
