// The state behind a thread message queue: the segments of places that
// puts claim by one increment of a counter, the takes from either end, and
// the arming of the wake-up descriptor. Included by the queue's sources
// only; what the puts and the drain call is inline here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "QELAllocation.h"
#include "QELPlatform.h"
#include "QELThrMessageQueue.h"
#include "QELThreads.h"

// Every put claims the next place of the order with one increment of
// `tail`, so the claim order is the order put, and stores its message
// into that place's slot. Places come in segments linked oldest to newest;
// the producer that claims a segment's first place opens it, from a
// segment the consumer gave back or the spare that every put makes sure
// of before it claims, so that a put that cannot have the memory is
// refused before it takes a place. Whoever takes messages out holds the
// mutex and reads the places in order from `head`; the newest first is
// taken out of its place, which is left marked and passed by.
//
// A producer finds its segment from the newest opened, stepping back
// through `prev`; it touches no segment older than its own, and the
// consumer gives a segment back only once past all its places, which it
// cannot be while a claimed place is unpublished.
//
// Memory ordering: a producer stores its message with release and the
// consumer loads it with acquire, so a message's contents reach whoever
// takes it out. A segment handed over through `spare` or `recycled`
// (exchanges, release then acquire) arrives with its slots null. The
// newest segment is published as a sequence lock:
// `openSeq` is odd while `opened` changes, the pointer is stored with
// release and read with acquire between two reads of `openSeq`. A put
// increments `tail` and then reads `armed`; if set, it clears it and
// writes the descriptor. A consumer that finds the queue empty clears the
// descriptor, sets `armed` and reads `tail` again; these four accesses are
// sequentially consistent, so either the consumer sees the claim or the
// put sees `armed`, and no wake-up is lost.
//
// The counters cost the producers nothing: the messages put are the places
// claimed (`tail`), and `takes` and `highest` are written with relaxed
// stores by whoever holds the mutex, on its line. The highest depth is
// sampled once when a drain or a take begins, where it peaks: a read of
// `tail` per message would pull the producers' line to the consumer.
//
// Hidden, like all of the host but its API: the queue's class is exported,
// and its state would otherwise be too.
struct __attribute__((visibility("hidden"))) QELThrMessageQueue::State {
  // Places per segment: a power of two, so that a place's segment and slot
  // are a shift and a mask; 4 KiB of slots.
  static constexpr std::uint64_t kSlots = 512;
  // How far ahead of the place taken the consumer fetches messages.
  static constexpr std::uint64_t kPrefetch = 4;

  // What a place holds once its message was taken out newest first: the
  // place stays in the order, and the consumer passes it by. The mark is
  // the address of a byte of the state's own, which no message can have; it
  // is only ever compared.
  static inline char gTakenMark;
  static QELThrMessage* TakenMark() { return reinterpret_cast<QELThrMessage*>(&gTakenMark); }

  // Waits out another thread that is a few stores away from what is waited
  // for; yielding lets it run if it was preempted.
  static void Backoff(int attempt) {
    if (attempt < 64)
      qelhost::CpuRelax();
    else
      std::this_thread::yield();
  }

  // Consecutive places of the queue's order. A slot is null until its
  // producer publishes a message there; the consumer clears them all at once
  // when it is past the segment, rather than one by one as it takes.
  struct Segment {
    // The segment before; set by the producer that opens this one, and read
    // only while both are in use.
    Segment* prev = nullptr;
    // The segment after, set when it opens; the consumer moves on through it.
    std::atomic<Segment*> next{nullptr};
    std::atomic<QELThrMessage*> slots[kSlots];
  };

  // A message's trace flow is keyed by its place's slot while it waits: a
  // put starts the flow under that key, and whatever takes the message out
  // ends it under the same one.
  static std::uint64_t TraceKey(const std::atomic<QELThrMessage*>* slot) {
    return reinterpret_cast<std::uintptr_t>(slot);
  }

  // A new segment, or null when memory runs out. Any thread.
  static Segment* NewSegment() {
    return qelhost::CountAllocation() ? new (std::nothrow) Segment : nullptr;
  }

  State(Segment* first, Segment* second) : opened(first), spare(second), headSeg(first) {}
  ~State() {
    for (Segment* seg = headSeg; seg;) delete std::exchange(seg, seg->next.load());
    delete spare.load();
    delete recycled.load();
  }

  // In builds that check the thread rules, the consumer's draining: a
  // second thread that drains while one does ends the process with a line
  // that names both (a drain nested in a handler, on the same thread, is
  // one consumer). Nothing in other builds.
  class Consumer {
   public:
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
#if defined(QEL_CHECK_THREAD_RULES)
    explicit Consumer(State& state);
    ~Consumer();

   private:
    State& _state;
#else
    explicit Consumer(State& /*state*/) {}
#endif
  };

  std::string name;
  bool named = false;
#if defined(QEL_CHECK_THREAD_RULES)
  // The thread draining, 0 when none, and how deep its drains are nested.
  // Memory ordering: relaxed: the check orders nothing, it only compares.
  std::atomic<QELThreads::ThreadId> consumer{0};
  int consumerDepth = 0;  // the consumer's only
#endif
  // Set and read relaxed on any thread; the consumer reads it once per pass.
  std::atomic<QELMsgQSchedulePolicy> policy{QELMsgQOneByOne};
  // The descriptor is watched by the main loop.
  bool reacting QEL_GUARDED_BY(QELMainThread) = false;
  // Producers' line: every put increments `tail`, then reads `armed`.
  alignas(64) std::atomic<std::uint64_t> tail{0};  // places ever claimed
  std::atomic<bool> armed{true};                   // the queue is empty and its descriptor clear
  // Read by every put, written once per segment.
  alignas(64) std::atomic<std::uint64_t> openSeq{0};  // twice the newest segment's number
  std::atomic<Segment*> opened;
  std::atomic<Segment*> spare;              // made by a put, for the next opening
  std::atomic<Segment*> recycled{nullptr};  // given back by the consumer
  alignas(64) QELMutex mutex;
  Segment* headSeg QEL_GUARDED_BY(mutex);
  std::uint64_t headBase QEL_GUARDED_BY(mutex) = 0;  // the place of headSeg's first slot
  // Places taken or passed, and the marked places at or after them:
  // `tail - head - marked` messages wait.
  std::uint64_t head QEL_GUARDED_BY(mutex) = 0;
  std::uint64_t marked QEL_GUARDED_BY(mutex) = 0;
  // The run of marked places that the last newest-first take ended on:
  // with nothing put since, the next one starts below it.
  std::uint64_t markedFrom QEL_GUARDED_BY(mutex) = 0;
  std::uint64_t markedTo QEL_GUARDED_BY(mutex) = 0;
  // The trace key of the message taken out last.
  std::uint64_t takenKey QEL_GUARDED_BY(mutex) = 0;
  std::atomic<std::uint64_t> takes{0};    // messages taken out; written under `mutex`
  std::atomic<std::uint64_t> highest{0};  // the most that waited at once; written under `mutex`
  qelhost::WakeFd wake;

  // Makes sure of a spare segment; false when memory runs out. Any thread.
  bool KeepSpare() {
    if (spare.load(std::memory_order_relaxed)) return true;
    Segment* made = NewSegment();
    if (!made) return false;
    Segment* none = nullptr;
    // Release: publishes the new segment, its slots null, to Open's acquire.
    if (!spare.compare_exchange_strong(none, made, std::memory_order_acq_rel)) delete made;
    return true;
  }
  // Opens segment `number` after the one before it: called once, by the
  // put that claimed its first place. Any thread.
  void Open(std::uint64_t number) {
    // Acquire, with Recycle's and KeepSpare's releases: the slots are null.
    Segment* seg = recycled.exchange(nullptr, std::memory_order_acquire);
    if (!seg) seg = spare.exchange(nullptr, std::memory_order_acquire);
    // Another opening took the spare since this put made sure of it, and
    // memory ran out: wait for the consumer to give a segment back.
    for (int attempt = 0; !seg; ++attempt) {
      Backoff(attempt);
      seg = recycled.exchange(nullptr, std::memory_order_acquire);  // as above
      if (!seg) seg = NewSegment();
    }
    seg->next.store(nullptr, std::memory_order_relaxed);
    // Acquire, with the previous opening's last release: `opened` is its segment.
    for (int attempt = 0; openSeq.load(std::memory_order_acquire) != 2 * (number - 1); ++attempt)
      Backoff(attempt);
    Segment* before = opened.load(std::memory_order_relaxed);
    seg->prev = before;
    openSeq.store(2 * number - 1, std::memory_order_relaxed);
    // Releases, for SegmentOf's acquires: the segment with its `prev`, then
    // the even sequence that says it is whole; then the link that TakeFront
    // acquires to step into it.
    opened.store(seg, std::memory_order_release);
    openSeq.store(2 * number, std::memory_order_release);
    before->next.store(seg, std::memory_order_release);
  }
  // The segment of a claimed place, waiting for it to open. Any thread,
  // for a place not yet taken.
  Segment* SegmentOf(std::uint64_t place) {
    const std::uint64_t number = place / kSlots;
    for (int attempt = 0;; ++attempt) {
      // Acquires, with Open's releases of the sequence and the segment.
      const std::uint64_t seq = openSeq.load(std::memory_order_acquire);
      Segment* seg = opened.load(std::memory_order_acquire);
      if (seq % 2 == 0 && seq / 2 >= number && openSeq.load(std::memory_order_relaxed) == seq) {
        for (std::uint64_t n = seq / 2; n > number; --n) seg = seg->prev;
        return seg;
      }
      Backoff(attempt);
    }
  }
  // Writes the descriptor unless it is already written. Any thread.
  void Wake() {
    if (armed.load(std::memory_order_seq_cst) && armed.exchange(false, std::memory_order_seq_cst))
      wake.Signal();
  }

  // Messages waiting in places before `limit`, or more when some of
  // those places are marked.
  std::uint64_t WaitingBefore(std::uint64_t limit) QEL_REQUIRES(mutex) {
    return limit > head ? limit - head : 0;
  }
  std::uint64_t Waiting() QEL_REQUIRES(mutex) {
    return tail.load(std::memory_order_seq_cst) - head - marked;
  }
  // Every place passed held a message taken out or a mark, and every mark
  // is a message taken out: `head + marked` have been taken.
  void CountTaken() QEL_REQUIRES(mutex) {
    takes.store(head + marked, std::memory_order_relaxed);
  }
  // Keeps the depth now if it is the highest so far.
  void SampleDepth() QEL_REQUIRES(mutex) {
    const std::uint64_t depth = tail.load(std::memory_order_relaxed) - head - marked;
    if (depth > highest.load(std::memory_order_relaxed))
      highest.store(depth, std::memory_order_relaxed);
  }
  // The oldest waiting message, none put in a place at or after `limit`;
  // null when none. A claimed place not yet published is waited for.
  QELThrMessage* TakeFront(std::uint64_t limit) QEL_REQUIRES(mutex) {
    int attempt = 0;
    while (head < limit) {
      if (head - headBase == kSlots) {
        // Acquire, with Open's release of the link: the segment is whole.
        Segment* next = headSeg->next.load(std::memory_order_acquire);
        if (!next) {  // its opening is under way
          Backoff(attempt++);
          continue;
        }
        Recycle(std::exchange(headSeg, next));
        headBase = head;
      }
      std::atomic<QELThrMessage*>* slots = headSeg->slots;
      const std::uint64_t at = head - headBase;
      // Acquire, with PutMsg's release: the message's contents come with it.
      QELThrMessage* message = slots[at].load(std::memory_order_acquire);
      if (!message) {  // claimed, not yet published
        Backoff(attempt++);
        continue;
      }
      ++head;
      if (message == TakenMark()) {
        --marked;
        continue;
      }
      // The message a few places on is read soon: fetch it now.
      if (at + kPrefetch < kSlots)
        __builtin_prefetch(slots[at + kPrefetch].load(std::memory_order_relaxed));
      takenKey = TraceKey(&slots[at]);
      return message;
    }
    return nullptr;
  }
  // The newest waiting message, taken out of its place; null when none.
  QELThrMessage* TakeBack() QEL_REQUIRES(mutex) {
    // Acquire, with the claims' increments: the places below are claimed;
    // each slot's own acquire says whether it is published.
    const std::uint64_t limit = tail.load(std::memory_order_acquire);
    if (limit - head == marked) return nullptr;
    // Some place in [head, limit) holds a message: the search ends there.
    std::uint64_t place = limit == markedTo ? markedFrom : limit;
    Segment* seg = SegmentOf(place - 1);
    int attempt = 0;
    for (;;) {
      std::atomic<QELThrMessage*>& slot = seg->slots[(place - 1) % kSlots];
      // Acquire, with PutMsg's release: the message's contents come with it.
      QELThrMessage* message = slot.load(std::memory_order_acquire);
      if (!message) {  // claimed, not yet published
        Backoff(attempt++);
        continue;
      }
      --place;
      if (message != TakenMark()) {
        slot.store(TakenMark(), std::memory_order_relaxed);
        ++marked;
        takenKey = TraceKey(&slot);
        markedFrom = place;
        markedTo = limit;
        return message;
      }
      if (place % kSlots == 0) seg = seg->prev;
    }
  }
  // Gives a segment that the consumer is past back for an opening; the
  // one given back before, if still there, is freed.
  void Recycle(Segment* seg) QEL_REQUIRES(mutex) {
    for (std::atomic<QELThrMessage*>& slot : seg->slots)
      slot.store(nullptr, std::memory_order_relaxed);
    // Release: Open's acquire exchange finds the slots cleared.
    delete recycled.exchange(seg, std::memory_order_acq_rel);
  }
  bool Empty() QEL_REQUIRES(mutex) {
    return Waiting() == 0;
  }
  // Keeps the descriptor readable exactly while messages wait: once the
  // queue is found empty, it is cleared and the next put writes it.
  void SettleIfEmpty() QEL_REQUIRES(mutex) {
    if (!Empty()) return;
    wake.Drain();
    armed.store(true);
    if (!Empty()) Wake();
  }

  // Takes up to `n` oldest messages out, none put at or after `limit`, into
  // a new null-terminated malloc array that holds their references, and
  // gives their number in `count` and, unless null, their trace keys in
  // `keys`. Null, with nothing taken, when none waits or the array cannot
  // be allocated.
  QELThrMessage** TakeArray(std::uint64_t n, std::uint64_t limit, std::size_t* count,
                            std::vector<std::uint64_t>* keys);
};
