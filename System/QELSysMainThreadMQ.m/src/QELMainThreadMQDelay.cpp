// Deferred delivery: each record hands its message back to its queue once,
// at the first of its two subscriptions, and is freed at the second.
//
// States: pending (0) → delivering (1) while the first callback is inside
// MessageHandler → delivered (2). The second callback may come during the
// delivery (the event loop can run again inside the handling of the
// message); the delivering callback then frees the record itself.
#include "QELMainThreadMQDelay.h"

#include "QELApplication.h"
#include "QELMainThreadMQDelayData.h"
#include "QELThreads.h"
#include "QELTrace.h"

void QELMainThreadMQDelayList::Link(QELMainThreadMessageQueue* queue,
                                    QELMainThreadMQDelayData* record) {
  record->_queue = queue;
  record->_prev = nullptr;
  record->_next = queue->_pendingDelays;
  if (record->_next) record->_next->_prev = record;
  queue->_pendingDelays = record;
}

void QELMainThreadMQDelayList::Detach(QELMainThreadMQDelayData* record) {
  QELMainThreadMessageQueue* queue = record->_queue;
  if (!queue) return;
  if (record->_prev)
    record->_prev->_next = record->_next;
  else
    queue->_pendingDelays = record->_next;
  if (record->_next) record->_next->_prev = record->_prev;
  record->_prev = record->_next = nullptr;
  record->_queue = nullptr;
  record->_message = QELThrMessage_var();
}

void QELMainThreadMQDelayList::DetachAll(QELMainThreadMessageQueue* queue) {
  while (QELMainThreadMQDelayData* record = queue->_pendingDelays) {
    // Its message is never delivered now.
    if (record->_flow != 0 && record->_state == QELMainThreadMQDelayData::Pending)
      QELTraceFlowDrop("thread message", "dropped with its queue", record->_flow, true);
    Detach(record);
  }
}

void QELMainThreadMQDelayCB(QELCommand* command, int kind, void* data) {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMQDelayCB");
  if (QELApplication* app = QELApplication::MainApplication()) app->RemoveSubscribe(kind, command);
  auto* record = static_cast<QELMainThreadMQDelayData*>(data);
  if (!record) return;

  if (record->_queue && record->_state == QELMainThreadMQDelayData::Pending) {
    QELThrMessage_var local = record->_message;
    record->_state = QELMainThreadMQDelayData::Delivering;
    // The handler may defer the message again, with a new record.
    {
      QELTraceDelivery delivery(
          "thread message", [record] { return record->_queue->GetName(); }, record->_flow, true);
      record->_queue->MessageHandler(local);
    }
    const bool otherFired = record->_state == QELMainThreadMQDelayData::Delivered;
    QELMainThreadMQDelayList::Detach(record);
    if (otherFired) {
      delete record;
      return;
    }
    record->_state = QELMainThreadMQDelayData::Delivered;
    return;  // the other callback frees it
  }
  if (record->_state == QELMainThreadMQDelayData::Delivered) {
    delete record;
    return;
  }
  // Delivering: the other callback is inside MessageHandler and frees the
  // record when it returns. Pending with no queue: the queue was destroyed
  // before delivery, and the other callback frees the record.
  record->_state = QELMainThreadMQDelayData::Delivered;
}
