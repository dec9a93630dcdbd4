// Thread message queues: a segmented array inbox in which each put takes a
// place by one counter increment, and a wake-up descriptor written only
// when the queue goes from empty to non-empty.
#include "QELThrMessageQueue.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QELAllocation.h"
#include "QELMainThreadLibrary.h"
#include "QELPlatform.h"
#include "QELThreads.h"
#include "QELTrace.h"

namespace {

// Places per segment: a power of two, so that a place's segment and slot
// are a shift and a mask; 4 KiB of slots.
constexpr std::uint64_t kSlots = 512;
// How far ahead of the place taken the consumer fetches messages.
constexpr std::uint64_t kPrefetch = 4;

// What a place holds once its message was taken out newest first: the
// place stays in the order, and the consumer passes it by. The mark is
// the address of a byte of this file's, which no message can have; it is
// only ever compared.
char gTakenMark;
QELThrMessage* TakenMark() {
  return reinterpret_cast<QELThrMessage*>(&gTakenMark);
}

// Waits out another thread that is a few stores away from what is waited
// for; yielding lets it run if it was preempted.
void Backoff(int attempt) {
  if (attempt < 64)
    __builtin_ia32_pause();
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
std::uint64_t TraceKey(const std::atomic<QELThrMessage*>* slot) {
  return reinterpret_cast<std::uintptr_t>(slot);
}
constexpr const char kTraceCategory[] = "thread message";

// A new segment, or null when memory runs out. Any thread.
Segment* NewSegment() {
  return qelhost::CountAllocation() ? new (std::nothrow) Segment : nullptr;
}

}  // namespace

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
struct QELThrMessageQueue::State {
  State(Segment* first, Segment* second) : opened(first), spare(second), headSeg(first) {}
  ~State() {
    for (Segment* seg = headSeg; seg;) delete std::exchange(seg, seg->next.load());
    delete spare.load();
    delete recycled.load();
  }

  std::string name;
  bool named = false;
  // Set and read relaxed on any thread; the consumer reads it once per pass.
  std::atomic<QELMsgQSchedulePolicy> policy{QELMsgQOneByOne};
  bool reacting = false;  // the descriptor is watched by the main loop; main thread only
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
  void CountTaken() QEL_REQUIRES(mutex) { takes.store(head + marked, std::memory_order_relaxed); }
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
  bool Empty() QEL_REQUIRES(mutex) { return Waiting() == 0; }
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
                            std::vector<std::uint64_t>* keys) {
    *count = 0;
    QELMutexLock lock(mutex);
    SampleDepth();
    n = std::min(n, WaitingBefore(limit));
    try {
      if (keys) keys->reserve(n);
    } catch (const std::bad_alloc&) {
      keys = nullptr;  // the trace goes without these flows' ends
    }
    // An array of pointers: sizeof(QELThrMessage*) is its element's size.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    const std::size_t bytes = (n + 1) * sizeof(QELThrMessage*);
    auto** array = n ? static_cast<QELThrMessage**>(std::malloc(bytes)) : nullptr;
    if (array) {
      while (*count < n) {
        QELThrMessage* message = TakeFront(limit);
        if (!message) break;
        array[(*count)++] = message;
        if (keys) keys->push_back(takenKey);
      }
      array[*count] = nullptr;
      CountTaken();
    }
    SettleIfEmpty();
    if (array && *count == 0) std::free(std::exchange(array, nullptr));
    return array;
  }
};

namespace {

// Named queues that accept connections.
struct Directory {
  QELMutex mutex;
  std::unordered_map<std::string, QELThrMessageQueue*> byName QEL_GUARDED_BY(mutex);
};

Directory& TheDirectory() {
  static auto* directory = new Directory;  // lives until the process ends
  return *directory;
}

void Unlist(QELThrMessageQueue* queue, const std::string& name) {
  Directory& d = TheDirectory();
  QELMutexLock lock(d.mutex);
  auto it = d.byName.find(name);
  if (it != d.byName.end() && it->second == queue) d.byName.erase(it);
}

// Records the queue's depth on its counter track of the trace.
void TraceDepth(const QELThrMessageQueue& queue) {
  QELThrMsgQCounters counters{};
  queue.GetCounters(&counters);
  const char* name = queue.GetName();
  const std::string track = std::string("depth ") + (name ? name : "unnamed queue");
  QELTraceCounter(track.c_str(), static_cast<std::int64_t>(counters.depth));
}

// Ends the flows of messages taken out other than by a delivery.
void TraceTakenOut(const char* why, const std::vector<std::uint64_t>& keys) {
  for (const std::uint64_t key : keys) QELTraceFlowDrop(kTraceCategory, why, key);
}

using MainThreadFDFunction = int (*)(QELThrMessageQueue*, int, int);
using MainThreadRemFunction = int (*)(QELThrMessageQueue*, int);

}  // namespace

// The state of a new queue, or null when it cannot be made: no memory, or
// no wake-up descriptor. A constructor cannot give a result, so the queue
// is made without state and says so through `Usable`.
QELThrMessageQueue::State* QELThrMessageQueue::MakeState(const char* name) {
  if (!qelhost::CountAllocation()) return nullptr;
  // The first segment and the spare are part of the state.
  auto* first = new (std::nothrow) Segment;
  auto* second = new (std::nothrow) Segment;
  auto* state = first && second ? new (std::nothrow) State(first, second) : nullptr;
  if (!state) {
    delete first;
    delete second;
    return nullptr;
  }
  try {
    if (name) {
      state->name = name;
      state->named = true;
    }
  } catch (const std::bad_alloc&) {
    delete state;
    return nullptr;
  }
  if (!state->wake.Valid()) {
    delete state;
    return nullptr;
  }
  return state;
}

QELThrMessageQueue::QELThrMessageQueue(const char* name) : _state(MakeState(name)) {
  if (_state && _state->named && AcceptExternConnections(1) != 0) {
    delete _state;
    _state = nullptr;
  }
}

// A copy is a new, empty queue with the same name and policy; it is not
// listed under the name, which stays with the original.
QELThrMessageQueue::QELThrMessageQueue(const QELThrMessageQueue& other)
    : _state(
          MakeState(other._state && other._state->named ? other._state->name.c_str() : nullptr)) {
  if (_state && other._state) _state->policy.store(other.GetPolicy(), std::memory_order_relaxed);
}

QELThrMessageQueue& QELThrMessageQueue::operator=(const QELThrMessageQueue& other) {
  if (this != &other && _state && other._state)
    _state->policy.store(other.GetPolicy(), std::memory_order_relaxed);
  return *this;
}

QELThrMessageQueue::~QELThrMessageQueue() {
  if (!_state) return;
  // A queue destroyed while its descriptor is still watched would leave the
  // event loop a watch whose data is gone.
  if (_state->reacting) StopReacting();
  if (_state->named) Unlist(this, _state->name);
  {
    State& s = *_state;
    QELMutexLock lock(s.mutex);
    while (QELThrMessage* left = s.TakeFront(s.tail.load())) {
      if (QELTraceActive()) QELTraceFlowDrop(kTraceCategory, "dropped with its queue", s.takenKey);
      left->Release();
    }
  }
  delete _state;
}

int QELThrMessageQueue::PutMsg(QELThrMessage* message) {
  if (!message || !_state) return -1;
  State& s = *_state;
  // The memory a claim may need is made sure of before the claim: a put
  // that cannot have it is refused before it takes a place in the order.
  if (!s.KeepSpare()) return -1;
  message->AddRef();
  // Sequentially consistent, for the wake-up (see Wake); as a release, what
  // the takes' acquire loads of `tail` pair with.
  const std::uint64_t place = s.tail.fetch_add(1, std::memory_order_seq_cst);
  if (place % kSlots == 0 && place != 0) s.Open(place / kSlots);
  std::atomic<QELThrMessage*>& slot = s.SegmentOf(place)->slots[place % kSlots];
  // The flow starts before the message can be taken out.
  if (QELTraceActive()) QELTraceFlowBegin(kTraceCategory, GetName(), TraceKey(&slot));
  // The release publishes the message's contents with it, to the acquire
  // load of the take (TakeFront, TakeBack) that finds it.
  slot.store(message, std::memory_order_release);
  // Only the put that finds the queue empty writes the descriptor: a later
  // one finds it written and not yet cleared.
  s.Wake();
  return 0;
}

QELThrMessage_var QELThrMessageQueue::TakeOne(bool front) {
  if (!_state) return QELThrMessage_var();
  State& s = *_state;
  QELThrMessage* message = nullptr;
  std::uint64_t key = 0;
  {
    QELMutexLock lock(s.mutex);
    s.SampleDepth();
    message = front ? s.TakeFront(s.tail.load()) : s.TakeBack();
    if (message) {
      s.CountTaken();
      key = s.takenKey;
    }
    s.SettleIfEmpty();
  }
  if (message && QELTraceActive())
    QELTraceFlowDrop(kTraceCategory, front ? "taken by GetFirstMessage" : "taken by GetLastMessage",
                     key);
  return QELThrMessage_var(message);
}

QELThrMessage_var QELThrMessageQueue::GetFirstMessage() {
  return TakeOne(true);
}
QELThrMessage_var QELThrMessageQueue::GetLastMessage() {
  return TakeOne(false);
}

QELThrMessage** QELThrMessageQueue::GetMessages(int* count) {
  if (!_state) {
    if (count) *count = 0;
    return nullptr;
  }
  std::size_t taken = 0;
  std::vector<std::uint64_t> keys;
  QELThrMessage** array = _state->TakeArray(UINT64_MAX, _state->tail.load(), &taken,
                                            QELTraceActive() ? &keys : nullptr);
  if (count) *count = static_cast<int>(taken);
  if (array) TraceTakenOut("taken by GetMessages", keys);
  return array;
}

QELThrMessageQueue* QELThrMessageQueue::Connect(const char* name) {
  return Find(name);
}

QELThrMessageQueue* QELThrMessageQueue::Find(const char* name) {
  if (!name) return nullptr;
  Directory& d = TheDirectory();
  QELMutexLock lock(d.mutex);
  auto it = d.byName.find(name);
  return it == d.byName.end() ? nullptr : it->second;
}

int QELThrMessageQueue::AcceptExternConnections(int accept) {
  if (!_state || !_state->named) return -1;
  if (!accept) {
    Unlist(this, _state->name);
    return 0;
  }
  Directory& d = TheDirectory();
  QELMutexLock lock(d.mutex);
  try {
    d.byName.emplace(_state->name, this);  // the first queue of a name keeps it
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int QELThrMessageQueue::SetPolicy(QELMsgQSchedulePolicy policy) {
  if (!_state) return -1;
  _state->policy.store(policy, std::memory_order_relaxed);
  return 0;
}

int QELThrMessageQueue::Wait(int timeoutMs) {
  if (!_state) return 0;
  const qelhost::Deadline deadline = qelhost::Deadline::FromTimeout(timeoutMs);
  for (;;) {
    if (const int waiting = Count(); waiting > 0) return waiting;
    const int wait = deadline.LeftMs();
    if (wait == 0) return 0;
    if (!_state->wake.WaitReadable(wait)) return Count();
    // A put writes the descriptor after its message is visible, so another
    // taker may have taken it before the write came: the descriptor is
    // readable with nothing waiting. Clear it and arm the next put.
    QELMutexLock lock(_state->mutex);
    _state->SettleIfEmpty();
  }
}

int QELThrMessageQueue::ReactFromMainLoop() {
  QEL_ASSERT_MAIN_THREAD("QELThrMessageQueue::ReactFromMainLoop");
  static const auto add = QELMainThreadLibraryFunction<MainThreadFDFunction>("MainThreadAddFD");
  if (!add || !_state) return -1;
  add(this, GetPort(), 0);
  _state->reacting = true;
  return 0;
}

int QELThrMessageQueue::CeaseReactingFromMainLoop() {
  QEL_ASSERT_MAIN_THREAD("QELThrMessageQueue::CeaseReactingFromMainLoop");
  return StopReacting();
}

int QELThrMessageQueue::StopReacting() {
  static const auto remove = QELMainThreadLibraryFunction<MainThreadRemFunction>("MainThreadRemFD");
  if (!remove || !_state) return -1;
  remove(this, GetPort());
  _state->reacting = false;
  return 0;
}

// The handler is handed a reference of its own, which an override may keep;
// the base has no use for it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
QELMsgQLoopControl QELThrMessageQueue::MessageHandler(QELThrMessage_var /*message*/) {
  return QELMsgQContinue;
}

QELMsgQLoopControl QELThrMessageQueue::MultipleMessagesHandler(QELThrMessage** messages) {
  QELReleaseMessages(messages);
  return QELMsgQContinue;
}

QELThrMessageQueue* QELThrMessageQueue::GetHandler() {
  return this;
}
int QELThrMessageQueue::GetPort() {
  return _state ? _state->wake.Fd() : -1;
}

int QELThrMessageQueue::WaitFromThrMessageQ(int timeoutMs, int maxMessages,
                                            QELMsgQStopPolicy stopPolicy) {
  if (!_state) return 0;
  State& s = *_state;
  const qelhost::Deadline deadline = qelhost::Deadline::FromTimeout(timeoutMs);
  int handed = 0;
  for (;;) {
    // A pass hands over the messages waiting when it begins, not those
    // that handlers put meanwhile.
    // Acquire, as TakeBack's: the places below the bound are claimed.
    const std::uint64_t bound = s.tail.load(std::memory_order_acquire);
    if (QELTraceActive()) TraceDepth(*this);  // where it peaks
    std::uint64_t room =
        maxMessages > 0 ? static_cast<std::uint64_t>(maxMessages - handed) : UINT64_MAX;
    bool stop = false;
    bool batchHanded = false;
    if (s.policy.load(std::memory_order_relaxed) == QELMsgQBatch) {
      // Without memory for the array, one by one instead.
      std::size_t count = 0;
      std::vector<std::uint64_t> keys;
      if (QELThrMessage** array =
              s.TakeArray(room, bound, &count, QELTraceActive() ? &keys : nullptr)) {
        handed += static_cast<int>(count);
        batchHanded = true;
        const std::int64_t begin = keys.empty() ? 0 : QELTraceNow();
        stop = MultipleMessagesHandler(array) == QELMsgQStop;
        if (!keys.empty())
          QELTraceComplete(kTraceCategory, GetName(), begin, keys.data(), keys.size());
      }
    }
    // One by one, each taken out just before it is handed over: what a
    // handler that says stop does not get stays queued, in order.
    for (bool first = true; !batchHanded && !stop && room > 0; --room, first = false) {
      QELThrMessage* message = nullptr;
      std::uint64_t key = 0;
      {
        QELMutexLock lock(s.mutex);
        if (first) s.SampleDepth();
        message = s.TakeFront(bound);
        s.CountTaken();
        key = s.takenKey;
      }
      if (!message) break;
      ++handed;
      QELTraceDelivery delivery(
          kTraceCategory, [this] { return GetName(); }, key);
      stop = MessageHandler(QELThrMessage_var(message)) == QELMsgQStop;
    }
    {
      QELMutexLock lock(s.mutex);
      s.SettleIfEmpty();
    }
    if (stop || stopPolicy == QELMsgQStopWhenEmpty) return handed;
    if (maxMessages > 0 && handed >= maxMessages) return handed;
    const int wait = deadline.LeftMs();
    if (wait == 0) return handed;
    if (!s.wake.WaitReadable(wait) && timeoutMs >= 0) return handed;
  }
}

const char* QELThrMessageQueue::GetName() const {
  return _state && _state->named ? _state->name.c_str() : nullptr;
}
QELMsgQSchedulePolicy QELThrMessageQueue::GetPolicy() const {
  return _state ? _state->policy.load(std::memory_order_relaxed) : QELMsgQOneByOne;
}
bool QELThrMessageQueue::Usable() const {
  return _state != nullptr;
}

int QELThrMessageQueue::Count() const {
  if (!_state) return 0;
  State& s = *_state;
  QELMutexLock lock(s.mutex);
  return static_cast<int>(s.Waiting());
}

int QELThrMessageQueue::GetCounters(QELThrMsgQCounters* out) const {
  if (!out) return -1;
  *out = {};
  if (!_state) return 0;
  const State& s = *_state;
  out->takes = s.takes.load(std::memory_order_relaxed);
  out->puts = s.tail.load(std::memory_order_relaxed);
  // Relaxed loads of two counters may see the takes ahead of the puts.
  out->depth = out->puts > out->takes ? out->puts - out->takes : 0;
  const std::uint64_t highest = s.highest.load(std::memory_order_relaxed);
  out->highestDepth = highest > out->depth ? highest : out->depth;
  return 0;
}
