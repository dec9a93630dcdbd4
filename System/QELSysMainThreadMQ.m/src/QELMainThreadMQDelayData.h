// The record of a message deferred while the application is busy, and the
// backlog of the messages that wait behind it.
#pragma once

#include <cstdint>
#include <deque>

#include "QELMainThreadMessageQueue.h"
#include "QELThrMessage.h"

// Made with the global new, with two subscriptions that carry it; freed by
// the last of their two callbacks, or when the application ends before they
// fire. Main thread only.
struct QELMainThreadMQDelayData {
  // No subscription has fired yet; the first callback is inside the
  // handler; the message was handed back and the second callback is still
  // to come, or came during the handing back.
  enum class State : std::int32_t { kPending = 0, kDelivering = 1, kDelivered = 2 };

  QELThrMessage_var _message;         // empty once delivered
  QELMainThreadMessageQueue* _queue;  // null once delivered, or once the queue is gone
  State _state;

  // Links in the list of every record not yet freed.
  QELMainThreadMQDelayData* _prev = nullptr;
  QELMainThreadMQDelayData* _next = nullptr;
  std::uint64_t _flow = 0;  // the message's trace flow, carried on to the delivery
  // A record that carries no message of its own: its firing goes on
  // handing the queue's backlog back, from inside a turn nested in the
  // delivery of one of its messages.
  bool _drainOnly = false;
};

// What a queue keeps while messages of its own are deferred. Only the
// oldest deferred message has a record that re-tests the busy count; the
// newer ones wait here behind it, so that each re-test costs one deferral
// whatever their number, and none overtakes an older one. Made at the
// queue's first deferral, freed with the queue. Main thread only.
struct QELMainThreadMQBacklog {
  struct Held {
    QELThrMessage_var message;
    std::uint64_t flow;  // its trace flow, carried on to the delivery
  };
  std::deque<Held> held;                         // behind `deferred`, oldest first
  QELMainThreadMQDelayData* deferred = nullptr;  // the oldest message's record, before it fires
  QELMainThreadMQDelayData* drainer = nullptr;   // a drain-only record, before it fires
  // The message being handed back to the queue's handler, until the
  // handler takes it: a new message that comes meanwhile (a turn nested in
  // a derived handler) waits behind it.
  const QELThrMessage* handingBack = nullptr;
  bool handBackPending = false;
};

// The records and the queues' backlogs. Main thread only.
struct QELMainThreadMQDelayList {
  // In builds that check the thread rules, ends the process when `record`
  // breaks what its state says of it: once delivered, it holds neither its
  // queue nor its message; a drain-only one never holds a message.
  static void CheckRecord(const QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread);
  // Whether messages of `queue` wait (deferred, held, or on their way back),
  // so that a new message must wait behind them.
  static bool Backlogged(const QELMainThreadMessageQueue* queue) QEL_REQUIRES(QELMainThread);
  // Takes the hand-back mark when `message` is the one being handed back.
  static bool TakeHandBack(QELMainThreadMessageQueue* queue, const QELThrMessage* message)
      QEL_REQUIRES(QELMainThread);
  // Defers `message`, which nothing older of the queue waits in front of,
  // with a record and its two subscriptions, or drops it when there is no
  // application or no destination.
  static void Defer(QELMainThreadMessageQueue* queue, const QELThrMessage_var& message)
      QEL_REQUIRES(QELMainThread);
  // Puts `message` behind the queue's deferred messages; when no record is
  // left to hand them back (the application that would have fired it
  // ended), hands them back now.
  static void Hold(QELMainThreadMessageQueue* queue, QELThrMessage_var message)
      QEL_REQUIRES(QELMainThread);
  // The first firing of a record: hands its message back to its queue, then
  // as many of the messages held behind it as the busy count lets through.
  static void HandOver(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread);
  // Detaches the record from its queue: clears `_queue` and drops the
  // message. Nothing when it is already detached.
  static void Detach(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread);
  // Puts the message of a pending record back at the front of its queue's
  // backlog, for a record that will not fire.
  static void Requeue(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread);
  // Detaches the record, takes it off the list and frees it.
  static void Free(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread);
  // Detaches every record of a queue that is going away, whose pending
  // subscriptions then only free them when they fire, and drops its
  // backlog.
  static void DropQueue(QELMainThreadMessageQueue* queue) QEL_REQUIRES(QELMainThread);

 private:
  static void StandBy(QELMainThreadMessageQueue* queue) QEL_REQUIRES(QELMainThread);
  static void HandBack(QELMainThreadMQDelayData* record, QELMainThreadMessageQueue* queue,
                       const QELThrMessage_var& message, std::uint64_t flow)
      QEL_REQUIRES(QELMainThread);
  static void Drain(QELMainThreadMQDelayData* record) QEL_REQUIRES(QELMainThread);
};
