// Deferred delivery: each record hands its message back to its queue once,
// at the first of its two subscriptions, and is freed at the second.
//
// States: pending (0) → delivering (1) while the first callback is inside
// MessageHandler → delivered (2). The second callback may come during the
// delivery (the event loop can run again inside the handling of the
// message); the delivering callback then frees the record itself.
//
// Order: a queue's messages reach its destination in the order they were
// put, deferred or not. Only the oldest deferred message of a queue has a
// record; a message that comes while it waits, busy or not, is held behind
// it in the queue's backlog. The record's first firing hands its message
// back, then the held ones, oldest first, for as long as the busy count
// lets them through; one that the busy count stops is deferred anew with a
// record of its own, in front of the rest. While the backlog is handed
// back, a drain-only record stands by, so that a turn nested in one of the
// deliveries goes on with the backlog as the loop's own turns would.
//
// Who frees a record: the last of its two callbacks, or, when the
// application ends before they fire, the application's end (every record
// is kept on one list for that).
#include "QELMainThreadMQDelay.h"

#include <new>
#include <utility>

#include "QELApplication.h"
#include "QELMainThreadMQDelayData.h"
#include "QELNotifier.h"
#include "QELThreads.h"
#include "QELTrace.h"
#include "QELUtilities.h"

namespace {

constexpr const char kTraceCategory[] = "thread message";

// Every record not yet freed, the newest first.
QELMainThreadMQDelayData* gRecords QEL_GUARDED_BY(QELMainThread) = nullptr;
// The application whose end frees the records left, once asked to.
QELApplication* gReclaimingFor QEL_GUARDED_BY(QELMainThread) = nullptr;

void TraceDropped(std::uint64_t flow) {
  if (flow != 0 && QELTraceActive())
    QELTraceFlowDrop(kTraceCategory, "dropped with its queue", flow, true);
}

void Link(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread) {
  record->_prev = nullptr;
  record->_next = gRecords;
  if (gRecords) gRecords->_prev = record;
  gRecords = record;
}

void Unlink(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread) {
  if (record->_prev)
    record->_prev->_next = record->_next;
  else
    gRecords = record->_next;
  if (record->_next) record->_next->_prev = record->_prev;
  record->_prev = record->_next = nullptr;
}

// Frees the records that no callback will free now that their application
// has ended. A message still deferred goes back to the front of its
// queue's backlog, which the queue hands back once a new message comes (in
// a later application) or drops when it goes. A record under delivery
// lives on in the callback's frame.
void ReclaimRecords(void* /*unused*/) {
  QEL_ASSERT_MAIN_THREAD("the application's end");
  gReclaimingFor = nullptr;
  for (QELMainThreadMQDelayData* record = gRecords; record;) {
    QELMainThreadMQDelayData* next = record->_next;
    if (record->_state != QELMainThreadMQDelayData::State::kDelivering) {
      QELMainThreadMQDelayList::Requeue(record);
      QELMainThreadMQDelayList::Free(record);
    }
    record = next;
  }
}

// A pending record of `queue`, carrying `message`, or only the rest of the
// backlog when `drainOnly`; null when it cannot be made.
QELMainThreadMQDelayData* MakeRecord(QELApplication& app, QELMainThreadMessageQueue* queue,
                                     const QELThrMessage_var& message, bool drainOnly)
    QEL_REQUIRES(QELMainThread) {
  auto* record = new (std::nothrow)
      QELMainThreadMQDelayData{message, queue, QELMainThreadMQDelayData::State::kPending};
  if (!record) return nullptr;
  record->_drainOnly = drainOnly;
  Link(record);
  if (gReclaimingFor != &app && app.AtEnd(ReclaimRecords, nullptr) == 0) gReclaimingFor = &app;
  return record;
}

// The record's two subscriptions, end of turn first.
void SubscribeBoth(QELApplication& app, QELCommand* sender, QELMainThreadMQDelayData* record) {
  app.Subscribe(QELApplication::EndOfTurn, sender, record, QELMainThreadMQDelayCB, nullptr);
  app.Subscribe(QELApplication::Idle, sender, record, QELMainThreadMQDelayCB, nullptr);
}

}  // namespace

bool QELMainThreadMQDelayList::Backlogged(const QELMainThreadMessageQueue* queue) {
  const QELMainThreadMQBacklog* backlog = queue->_backlog;
  return backlog && (backlog->deferred || !backlog->held.empty() || backlog->handBackPending);
}

bool QELMainThreadMQDelayList::TakeHandBack(QELMainThreadMessageQueue* queue,
                                            const QELThrMessage* message) {
  QELMainThreadMQBacklog* backlog = queue->_backlog;
  if (!backlog || !backlog->handBackPending || backlog->handingBack != message) return false;
  backlog->handBackPending = false;
  return true;
}

void QELMainThreadMQDelayList::Defer(QELMainThreadMessageQueue* queue,
                                     const QELThrMessage_var& message) {
  QELApplication* app = QELApplication::MainApplication();
  if (!app || !queue->_destination) return;  // dropped
  if (!queue->_backlog) queue->_backlog = new (std::nothrow) QELMainThreadMQBacklog;
  // Without a backlog no record could keep newer messages behind it: the
  // message is dropped, as when its record cannot be made.
  QELMainThreadMQDelayData* record =
      queue->_backlog ? MakeRecord(*app, queue, message, false) : nullptr;
  // Made even without a record: the callbacks then only withdraw them.
  SubscribeBoth(*app, queue->_sender, record);
  if (!record) return;
  queue->_backlog->deferred = record;
  if (QELTraceActive()) record->_flow = QELTraceDelivery::CarryOn("deferred");
}

void QELMainThreadMQDelayList::Hold(QELMainThreadMessageQueue* queue, QELThrMessage_var message) {
  QELMainThreadMQBacklog& backlog = *queue->_backlog;
  const std::uint64_t flow = QELTraceActive() ? QELTraceDelivery::CarryOn("deferred") : 0;
  try {
    backlog.held.push_back({std::move(message), flow});
  } catch (const std::bad_alloc&) {
    TraceDropped(flow);  // dropped, as when a record cannot be made
    return;
  }
  if (backlog.deferred || backlog.drainer || backlog.handBackPending) return;
  // Nothing is left to hand the backlog back: do it now, from a record on
  // this frame, which the queue's end detaches as it would any other.
  QELMainThreadMQDelayData local{QELThrMessage_var(), queue,
                                 QELMainThreadMQDelayData::State::kDelivering};
  local._drainOnly = true;
  Link(&local);
  Drain(&local);
  Detach(&local);
  Unlink(&local);
}

void QELMainThreadMQDelayList::HandOver(QELMainThreadMQDelayData* record) {
  QELMainThreadMessageQueue* queue = record->_queue;
  QELMainThreadMQBacklog& backlog = *queue->_backlog;
  if (backlog.deferred == record) backlog.deferred = nullptr;
  if (backlog.drainer == record) backlog.drainer = nullptr;
  if (!record->_drainOnly) {
    const QELThrMessage_var local = record->_message;
    HandBack(record, queue, local, record->_flow);
  }
  Drain(record);
}

void QELMainThreadMQDelayList::StandBy(QELMainThreadMessageQueue* queue) {
  QELMainThreadMQBacklog& backlog = *queue->_backlog;
  QELApplication* app = QELApplication::MainApplication();
  if (backlog.drainer || backlog.held.empty() || !app) return;
  backlog.drainer = MakeRecord(*app, queue, QELThrMessage_var(), true);
  if (backlog.drainer) SubscribeBoth(*app, queue->_sender, backlog.drainer);
}

void QELMainThreadMQDelayList::HandBack(QELMainThreadMQDelayData* record,
                                        QELMainThreadMessageQueue* queue,
                                        const QELThrMessage_var& message, std::uint64_t flow) {
  // A turn nested in this delivery goes on with the messages behind it; a
  // message that the busy count stops is deferred anew instead, and its
  // record goes on.
  const QELNotifier* notifier = QELNotifier::QELAppInt;
  if (!notifier || notifier->_busyCount == 0) StandBy(queue);
  queue->_backlog->handingBack = message.GetPointer();
  queue->_backlog->handBackPending = true;
  {
    QELTraceDelivery delivery(
        kTraceCategory, [queue] { return queue->GetName(); }, flow, true);
    queue->MessageHandler(message);
  }
  // `record` is detached when the delivery destroyed the queue.
  if (record->_queue) queue->_backlog->handBackPending = false;
}

void QELMainThreadMQDelayList::Drain(QELMainThreadMQDelayData* record) {
  while (QELMainThreadMessageQueue* queue = record->_queue) {
    QELMainThreadMQBacklog& backlog = *queue->_backlog;
    if (backlog.deferred || backlog.held.empty()) return;
    if (backlog.handBackPending) {
      // An older message is still on its way to the handler, in a frame
      // below this one: the rest must follow it, so a later turn tries again.
      StandBy(queue);
      return;
    }
    QELMainThreadMQBacklog::Held next = std::move(backlog.held.front());
    backlog.held.pop_front();
    HandBack(record, queue, next.message, next.flow);
  }
}

void QELMainThreadMQDelayList::Detach(QELMainThreadMQDelayData* record) {
  QELMainThreadMessageQueue* queue = record->_queue;
  if (!queue) return;
  if (QELMainThreadMQBacklog* backlog = queue->_backlog) {
    if (backlog->deferred == record) backlog->deferred = nullptr;
    if (backlog->drainer == record) backlog->drainer = nullptr;
  }
  record->_queue = nullptr;
  record->_message = QELThrMessage_var();
}

void QELMainThreadMQDelayList::Free(QELMainThreadMQDelayData* record) {
  Detach(record);
  Unlink(record);
  delete record;
}

void QELMainThreadMQDelayList::CheckRecord(const QELMainThreadMQDelayData* record) {
#if defined(QEL_CHECK_THREAD_RULES)
  using State = QELMainThreadMQDelayData::State;
  const bool holds = record->_queue != nullptr || record->_message.GetPointer() != nullptr;
  if ((record->_state == State::kDelivered && holds) ||
      (record->_drainOnly && record->_message.GetPointer() != nullptr) ||
      (record->_state != State::kPending && record->_state != State::kDelivering &&
       record->_state != State::kDelivered))
    QELFatalError("AssertionFailed:deferral record state", nullptr, nullptr, nullptr, __FILE__,
                  __LINE__);
#else
  static_cast<void>(record);
#endif
}

void QELMainThreadMQDelayList::Requeue(QELMainThreadMQDelayData* record) {
  if (!record->_queue || record->_state != QELMainThreadMQDelayData::State::kPending ||
      record->_drainOnly)
    return;
  try {
    record->_queue->_backlog->held.push_front({record->_message, record->_flow});
  } catch (const std::bad_alloc&) {
    TraceDropped(record->_flow);
  }
}

void QELMainThreadMQDelayList::DropQueue(QELMainThreadMessageQueue* queue) {
  for (QELMainThreadMQDelayData* record = gRecords; record; record = record->_next) {
    if (record->_queue != queue) continue;
    // Its message is never delivered now.
    if (record->_state == QELMainThreadMQDelayData::State::kPending) TraceDropped(record->_flow);
    Detach(record);
  }
  if (QELMainThreadMQBacklog* backlog = queue->_backlog) {
    for (const QELMainThreadMQBacklog::Held& held : backlog->held) TraceDropped(held.flow);
    delete backlog;
    queue->_backlog = nullptr;
  }
}

void QELMainThreadMQDelayCB(QELCommand* command, int kind, void* data) {
  QEL_ASSERT_MAIN_THREAD("QELMainThreadMQDelayCB");
  if (QELApplication* app = QELApplication::MainApplication()) app->RemoveSubscribe(kind, command);
  auto* record = static_cast<QELMainThreadMQDelayData*>(data);
  if (!record) return;
  QELMainThreadMQDelayList::CheckRecord(record);

  if (record->_queue && record->_state == QELMainThreadMQDelayData::State::kPending) {
    record->_state = QELMainThreadMQDelayData::State::kDelivering;
    // The handler may defer the message again, with a new record.
    QELMainThreadMQDelayList::HandOver(record);
    const bool otherFired = record->_state == QELMainThreadMQDelayData::State::kDelivered;
    QELMainThreadMQDelayList::Detach(record);
    if (otherFired) {
      QELMainThreadMQDelayList::Free(record);
      return;
    }
    record->_state = QELMainThreadMQDelayData::State::kDelivered;
    return;  // the other callback frees it
  }
  if (record->_state == QELMainThreadMQDelayData::State::kDelivered) {
    QELMainThreadMQDelayList::Free(record);
    return;
  }
  // Delivering: the other callback is inside MessageHandler and frees the
  // record when it returns. Pending with no queue: the queue was destroyed
  // before delivery, and the other callback frees the record.
  record->_state = QELMainThreadMQDelayData::State::kDelivered;
}
