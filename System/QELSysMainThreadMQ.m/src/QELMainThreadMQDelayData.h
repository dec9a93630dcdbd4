// The record of a message deferred while the application is busy.
#pragma once

#include <cstdint>

#include "QELMainThreadMessageQueue.h"
#include "QELThrMessage.h"

// Made by the queue's MessageHandler with the global new; freed by the
// last of its two subscription callbacks. Main thread only.
struct QELMainThreadMQDelayData {
  enum { Pending = 0, Delivering = 1, Delivered = 2 };

  QELThrMessage_var _message;         // empty once delivered
  QELMainThreadMessageQueue* _queue;  // null once delivered, or once the queue is gone
  std::int32_t _state;

  // Links in the queue's list of records that still point to it: the
  // record is linked exactly while `_queue` is set.
  QELMainThreadMQDelayData* _prev = nullptr;
  QELMainThreadMQDelayData* _next = nullptr;
  std::uint64_t _flow = 0;  // the message's trace flow, carried on to the delivery
};

// The queue's list of records that still point to it. Main thread only.
struct QELMainThreadMQDelayList {
  static void Link(QELMainThreadMessageQueue* queue, QELMainThreadMQDelayData* record);
  // Detaches the record from its queue: unlinks it, clears `_queue` and
  // drops the message. Nothing when it is already detached.
  static void Detach(QELMainThreadMQDelayData* record);
  // Detaches every record of a queue that is going away; their pending
  // subscriptions then only free them when they fire.
  static void DetachAll(QELMainThreadMessageQueue* queue);
};
