// Thread message queues: a segmented array inbox in which each put takes a
// place by one counter increment, and a wake-up descriptor written only
// when the queue goes from empty to non-empty.
#include "QELThrMessageQueue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "QELMainThreadLibrary.h"
#include "QELPlatform.h"
#include "QELThrMessageQueueState.h"
#include "QELThreads.h"
#include "QELTrace.h"

namespace {

constexpr const char kTraceCategory[] = "thread message";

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
  if (_state->reacting) {
    QEL_ASSERT_MAIN_THREAD("QELThrMessageQueue::~QELThrMessageQueue");
    StopReacting();
  }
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
  if (place % State::kSlots == 0 && place != 0) s.Open(place / State::kSlots);
  std::atomic<QELThrMessage*>& slot = s.SegmentOf(place)->slots[place % State::kSlots];
  // The flow starts before the message can be taken out.
  if (QELTraceActive()) QELTraceFlowBegin(kTraceCategory, GetName(), State::TraceKey(&slot));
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
  const State::Consumer consumer(s);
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
