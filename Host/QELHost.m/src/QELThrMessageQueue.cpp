// Thread message queues: an intrusive multi-producer inbox that producers
// push onto without a lock, an ordered list for the rarer ways of taking
// messages out, and a wake-up descriptor written only when the queue goes
// from empty to non-empty.
#include "QELThrMessageQueue.h"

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

// One waiting message; the node holds the message's reference. Most nodes
// are the link inside their message, which they find by its place there;
// a node of its own (a message in a second queue) says so by the low bit
// of `prevBits` and keeps a pointer to its message. The stub of an inbox is
// a node without a message.
struct Node {
  std::atomic<Node*> next{nullptr};
  // The node before, once the node is in the ordered list; the low bit is
  // set in a node of its own.
  std::uintptr_t prevBits = 0;

  Node* Prev() const { return reinterpret_cast<Node*>(prevBits & ~std::uintptr_t{1}); }
  void SetPrev(Node* node) { prevBits = reinterpret_cast<std::uintptr_t>(node) | (prevBits & 1); }
  bool IsOwn() const { return (prevBits & 1) != 0; }
};

struct OwnNode : Node {
  explicit OwnNode(QELThrMessage* m) : message(m) { prevBits = 1; }
  QELThrMessage* message;
};

// The trace hooks of the inbox: a put starts its message's flow, keyed by
// the node while the message waits, and whatever takes the node out ends
// the flow under the same key. Any thread.
std::uint64_t TraceKey(const Node* node) {
  return reinterpret_cast<std::uintptr_t>(node);
}
constexpr const char kTraceCategory[] = "thread message";

// Messages in the order put, oldest first, as a doubly linked chain of
// nodes: taking a batch out and putting what a handler left back in front
// relink nodes and never allocate, so a message once put is never lost to
// a failed allocation.
struct Chain {
  Node* first = nullptr;
  Node* last = nullptr;
  std::size_t count = 0;

  bool Empty() const { return count == 0; }

  void PushBack(Node* node) {
    node->SetPrev(last);
    node->next.store(nullptr, std::memory_order_relaxed);
    if (last)
      last->next.store(node, std::memory_order_relaxed);
    else
      first = node;
    last = node;
    ++count;
  }
  // Appends `other` after the last node.
  void Append(Chain other) {
    if (other.Empty()) return;
    other.first->SetPrev(last);
    if (last)
      last->next.store(other.first, std::memory_order_relaxed);
    else
      first = other.first;
    last = other.last;
    count += other.count;
  }
  // Puts `other` in front of the first node.
  void Prepend(Chain other) {
    if (other.Empty()) return;
    std::swap(*this, other);
    Append(other);
  }
  Node* PopFront() {
    Node* n = first;
    first = n->next.load(std::memory_order_relaxed);
    if (first)
      first->SetPrev(nullptr);
    else
      last = nullptr;
    --count;
    return n;
  }
  Node* PopBack() {
    Node* n = last;
    last = n->Prev();
    if (last)
      last->next.store(nullptr, std::memory_order_relaxed);
    else
      first = nullptr;
    --count;
    return n;
  }
};

}  // namespace

// The nodes of queued messages: each message has room for one, so a
// message waits in one queue without any allocation; in a second queue at
// the same time it gets a node of its own.
struct QELThrMessageLink {
  static_assert(sizeof(Node) <= sizeof(QELThrMessage::_link));

  // A node for `message`, or null when memory runs out. Any thread.
  static Node* Make(QELThrMessage* message) {
    bool claimed = false;
    if (message->_linkClaimed.compare_exchange_strong(claimed, true, std::memory_order_acquire))
      return new (message->_link) Node;
    return new (std::nothrow) OwnNode(message);
  }
  // Gives the message of a node taken out, and frees the node.
  static QELThrMessage* Unwrap(Node* node) {
    if (node->IsOwn()) {
      auto* own = static_cast<OwnNode*>(node);
      QELThrMessage* m = own->message;
      delete own;
      return m;
    }
    // The link sits at the same place in every message; the class is not
    // standard-layout only because it is polymorphic, which both compilers
    // lay out with the link at a fixed offset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    constexpr std::size_t kLinkOffset = offsetof(QELThrMessage, _link);
#pragma GCC diagnostic pop
    auto* m = reinterpret_cast<QELThrMessage*>(reinterpret_cast<char*>(node) - kLinkOffset);
    node->~Node();
    m->_linkClaimed.store(false, std::memory_order_release);
    return m;
  }
};

namespace {

QELThrMessage* Unwrap(Node* node) {
  return QELThrMessageLink::Unwrap(node);
}

// The trace keys of a chain's nodes, while a trace runs; none otherwise.
std::vector<std::uint64_t> TraceKeys(const Chain& chain) {
  std::vector<std::uint64_t> keys;
  if (QELTraceActive())
    for (const Node* n = chain.first; n; n = n->next.load(std::memory_order_relaxed))
      keys.push_back(TraceKey(n));
  return keys;
}

// Moves the messages of `chain` into a new null-terminated malloc array,
// each with its reference. Null when the array cannot be allocated; then
// the chain is left as it was.
QELThrMessage** ToArray(Chain& chain) {
  auto** array =
      static_cast<QELThrMessage**>(std::malloc((chain.count + 1) * sizeof(QELThrMessage*)));
  if (!array) return nullptr;
  std::size_t i = 0;
  while (!chain.Empty()) array[i++] = Unwrap(chain.PopFront());
  array[i] = nullptr;
  return array;
}

}  // namespace

// Producers push onto the inbox with one exchange of `newest`, however many
// threads put at once; whoever takes messages out holds the mutex and pops
// them from `oldest`, in the order put, each while its node is still in
// cache from the push. The consumer leaves the stub behind the last node,
// so that it can take that node out while producers push behind it. The
// rarer ways of taking out (the newest first, a batch put back) go through
// `ordered`, which holds messages older than any in the inbox.
//
// The counters: `puts` sits on the producers' line, which every put writes
// anyway; `takes` and `highest` are written by whoever holds the mutex (a
// relaxed load and store, no read-modify-write). Messages put back in
// front count as not taken. The highest depth is sampled once when a
// drain or a take begins, where it peaks, and not at every message: a
// read of `puts` per message would pull the producers' line to the
// consumer once per message.
//
// Memory ordering: a push exchanges `newest` and then links the node
// before it to the new one (release); the consumer follows links with
// acquire, so a message's contents reach whoever pops it. A push that then
// finds `armed` set clears it and writes the descriptor. A consumer that
// finds the queue empty clears the descriptor, sets `armed` and reads
// `newest` again; these four accesses are sequentially consistent, so
// either the consumer sees the push or the push sees `armed`, and no
// wake-up is lost.
struct QELThrMessageQueue::State {
  State() : newest(&stub), oldest(&stub) {}

  std::string name;
  bool named = false;
  QELMsgQSchedulePolicy policy = QELMsgQOneByOne;
  bool reacting = false;  // the descriptor is watched by the main loop
  // Producers' line: every push exchanges `newest`, then reads `armed`.
  alignas(64) std::atomic<Node*> newest;
  std::atomic<bool> armed{true};  // the queue is empty and its descriptor clear
  std::atomic<std::uint64_t> puts{0};
  alignas(64) QELMutex mutex;
  std::atomic<std::uint64_t> takes{0};    // written under `mutex`
  std::atomic<std::uint64_t> highest{0};  // written under `mutex`
  Node* oldest QEL_GUARDED_BY(mutex);
  Chain ordered QEL_GUARDED_BY(mutex);
  Node stub;
  qelhost::WakeFd wake;

  // Any thread.
  void Push(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    Node* before = newest.exchange(node, std::memory_order_seq_cst);
    before->next.store(node, std::memory_order_release);
  }
  // Writes the descriptor unless it is already written. Any thread.
  void Wake() {
    if (armed.load(std::memory_order_seq_cst) && armed.exchange(false, std::memory_order_seq_cst))
      wake.Signal();
  }

  // The oldest node of the inbox, or null when none can be taken now: the
  // inbox is empty, a push has not linked its node yet, or the next node
  // was pushed after `bound` (null: no bound).
  Node* Pop(const Node* bound) QEL_REQUIRES(mutex) {
    Node* node = oldest;
    Node* next = node->next.load(std::memory_order_acquire);
    if (node == &stub) {
      if (!next || bound == &stub) return nullptr;
      oldest = node = next;
      next = next->next.load(std::memory_order_acquire);
    }
    if (!next) {
      if (node != newest.load(std::memory_order_acquire)) return nullptr;
      Push(&stub);
      next = node->next.load(std::memory_order_acquire);
      if (!next) return nullptr;
    }
    oldest = next;
    return node;
  }
  // Pop, waiting out a push that has exchanged `newest` but not yet linked
  // its node: two stores apart, so the wait is short unless the pushing
  // thread was preempted, and then yielding lets it run.
  Node* PopReady(const Node* bound) QEL_REQUIRES(mutex) {
    for (int attempt = 0;; ++attempt) {
      if (Node* node = Pop(bound)) return node;
      if (oldest == &stub && (bound == &stub || newest.load() == &stub)) return nullptr;
      if (attempt < 64)
        __builtin_ia32_pause();
      else
        std::this_thread::yield();
    }
  }
  // Counts `n` more messages taken out (negative: put back).
  void CountTaken(std::int64_t n) QEL_REQUIRES(mutex) {
    takes.store(takes.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(n),
                std::memory_order_relaxed);
  }
  // Keeps the depth now if it is the highest so far.
  void SampleDepth() QEL_REQUIRES(mutex) {
    const std::uint64_t put = puts.load(std::memory_order_relaxed);
    const std::uint64_t taken = takes.load(std::memory_order_relaxed);
    const std::uint64_t depth = put > taken ? put - taken : 0;
    if (depth > highest.load(std::memory_order_relaxed))
      highest.store(depth, std::memory_order_relaxed);
  }
  // The oldest waiting message's node, none pushed after `bound`.
  Node* TakeFront(const Node* bound) QEL_REQUIRES(mutex) {
    if (!ordered.Empty()) {
      CountTaken(1);
      return ordered.PopFront();
    }
    Node* node = PopReady(bound);
    if (node) CountTaken(1);
    // The next message is read soon: fetch it while this one is handled.
    if (node && oldest != &stub) __builtin_prefetch(oldest);
    return node;
  }
  // Moves the inbox behind `ordered`.
  void Absorb() QEL_REQUIRES(mutex) {
    while (Node* node = PopReady(nullptr)) ordered.PushBack(node);
  }
  bool Empty() QEL_REQUIRES(mutex) {
    return ordered.Empty() && oldest == &stub && newest.load() == &stub;
  }
  // Keeps the descriptor readable exactly while messages wait: once the
  // queue is found empty, it is cleared and the next push writes it.
  void SettleIfEmpty() QEL_REQUIRES(mutex) {
    if (!Empty()) return;
    wake.Drain();
    armed.store(true);
    if (!Empty()) Wake();
  }

  // Takes up to `n` oldest messages out, none pushed after `bound`.
  Chain Take(std::size_t n, const Node* bound) {
    Chain taken;
    QELMutexLock lock(mutex);
    SampleDepth();
    while (taken.count < n) {
      Node* node = TakeFront(bound);
      if (!node) break;
      taken.PushBack(node);
      if (node == bound) break;
    }
    SettleIfEmpty();
    return taken;
  }
  // Puts messages taken out back in front, in order.
  void PutBack(Chain chain) {
    if (chain.Empty()) return;
    QELMutexLock lock(mutex);
    CountTaken(-static_cast<std::int64_t>(chain.count));
    ordered.Prepend(chain);
    Wake();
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

using MainThreadFDFunction = int (*)(QELThrMessageQueue*, int, int);
using MainThreadRemFunction = int (*)(QELThrMessageQueue*, int);

}  // namespace

// The state of a new queue, or null when it cannot be made: no memory, or
// no wake-up descriptor. A constructor cannot give a result, so the queue
// is made without state and says so through `Usable`.
QELThrMessageQueue::State* QELThrMessageQueue::MakeState(const char* name) {
  if (!qelhost::CountAllocation()) return nullptr;
  auto* state = new (std::nothrow) State;
  if (!state) return nullptr;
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
  if (_state && other._state) _state->policy = other._state->policy;
}

QELThrMessageQueue& QELThrMessageQueue::operator=(const QELThrMessageQueue& other) {
  if (this != &other && _state && other._state) _state->policy = other._state->policy;
  return *this;
}

QELThrMessageQueue::~QELThrMessageQueue() {
  if (!_state) return;
  // A queue destroyed while its descriptor is still watched would leave the
  // event loop a watch whose data is gone.
  if (_state->reacting) StopReacting();
  if (_state->named) Unlist(this, _state->name);
  Chain left = _state->Take(SIZE_MAX, nullptr);
  while (!left.Empty()) {
    Node* node = left.PopFront();
    if (QELTraceActive())
      QELTraceFlowDrop(kTraceCategory, "dropped with its queue", TraceKey(node));
    Unwrap(node)->Release();
  }
  delete _state;
}

int QELThrMessageQueue::PutMsg(QELThrMessage* message) {
  if (!message || !_state) return -1;
  Node* node = QELThrMessageLink::Make(message);
  if (!node) return -1;
  message->AddRef();
  if (QELTraceActive()) QELTraceFlowBegin(kTraceCategory, GetName(), TraceKey(node));
  _state->puts.fetch_add(1, std::memory_order_relaxed);
  _state->Push(node);
  // Only the put that finds the queue empty writes the descriptor: a later
  // one finds it written and not yet cleared.
  _state->Wake();
  return 0;
}

QELThrMessage_var QELThrMessageQueue::TakeOne(bool front) {
  if (!_state) return QELThrMessage_var();
  State& s = *_state;
  Node* node = nullptr;
  {
    QELMutexLock lock(s.mutex);
    s.SampleDepth();
    if (front) {
      node = s.TakeFront(nullptr);
    } else {
      s.Absorb();
      if (!s.ordered.Empty()) {
        s.CountTaken(1);
        node = s.ordered.PopBack();
      }
    }
    s.SettleIfEmpty();
  }
  if (!node) return QELThrMessage_var();
  if (QELTraceActive())
    QELTraceFlowDrop(kTraceCategory, front ? "taken by GetFirstMessage" : "taken by GetLastMessage",
                     TraceKey(node));
  return QELThrMessage_var(Unwrap(node));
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
  Chain taken = _state->Take(SIZE_MAX, nullptr);
  if (count) *count = static_cast<int>(taken.count);
  if (taken.Empty()) return nullptr;
  const std::vector<std::uint64_t> keys = TraceKeys(taken);
  QELThrMessage** array = ToArray(taken);
  if (!array) {
    // Nothing is lost: the messages go back in front, in order.
    _state->PutBack(taken);
    if (count) *count = 0;
    return nullptr;
  }
  for (const std::uint64_t key : keys)
    QELTraceFlowDrop(kTraceCategory, "taken by GetMessages", key);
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
  _state->policy = policy;
  return 0;
}

int QELThrMessageQueue::Wait(int timeoutMs) {
  if (!_state) return 0;
  const std::int64_t deadline = timeoutMs < 0 ? 0 : qelhost::NowMs() + timeoutMs;
  for (;;) {
    if (const int waiting = Count(); waiting > 0) return waiting;
    int wait = -1;
    if (timeoutMs >= 0) {
      const std::int64_t left = deadline - qelhost::NowMs();
      if (left <= 0) return 0;
      wait = static_cast<int>(left);
    }
    if (!_state->wake.WaitReadable(wait)) return Count();
    // A put writes the descriptor after its message is visible, so another
    // taker may have taken it before the write came: the descriptor is
    // readable with nothing waiting. Clear it and arm the next put.
    QELMutexLock lock(_state->mutex);
    _state->SettleIfEmpty();
  }
}

int QELThrMessageQueue::ReactFromMainLoop() {
  static const auto add = QELMainThreadLibraryFunction<MainThreadFDFunction>("MainThreadAddFD");
  if (!add || !_state) return -1;
  add(this, GetPort(), 0);
  _state->reacting = true;
  return 0;
}

int QELThrMessageQueue::CeaseReactingFromMainLoop() {
  return StopReacting();
}

int QELThrMessageQueue::StopReacting() {
  static const auto remove = QELMainThreadLibraryFunction<MainThreadRemFunction>("MainThreadRemFD");
  if (!remove || !_state) return -1;
  remove(this, GetPort());
  _state->reacting = false;
  return 0;
}

QELMsgQLoopControl QELThrMessageQueue::MessageHandler(QELThrMessage_var /*message*/) {
  return QELMsgQContinue;
}

QELMsgQLoopControl QELThrMessageQueue::MultipleMessagesHandler(QELThrMessage** messages) {
  if (messages) {
    for (QELThrMessage** m = messages; *m; ++m) (*m)->Release();
    std::free(messages);
  }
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
  const std::int64_t deadline = timeoutMs < 0 ? 0 : qelhost::NowMs() + timeoutMs;
  int handed = 0;
  for (;;) {
    // A pass hands over the messages waiting when it begins, not those
    // that handlers put meanwhile.
    const Node* bound = s.newest.load(std::memory_order_acquire);
    if (QELTraceActive()) TraceDepth(*this);  // where it peaks
    std::size_t room = maxMessages > 0 ? static_cast<std::size_t>(maxMessages - handed) : SIZE_MAX;
    bool stop = false;
    bool batchHanded = false;
    if (s.policy == QELMsgQBatch) {
      Chain batch = s.Take(room, bound);
      const auto count = static_cast<int>(batch.count);
      const std::vector<std::uint64_t> keys = TraceKeys(batch);
      if (QELThrMessage** array = batch.Empty() ? nullptr : ToArray(batch)) {
        handed += count;
        batchHanded = true;
        const std::int64_t begin = keys.empty() ? 0 : QELTraceNow();
        stop = MultipleMessagesHandler(array) == QELMsgQStop;
        if (!keys.empty())
          QELTraceComplete(kTraceCategory, GetName(), begin, keys.data(), keys.size());
      } else {
        s.PutBack(batch);  // no memory for the array: one by one instead
      }
    }
    // One by one, each taken out just before it is handed over: what a
    // handler that says stop does not get stays queued, in order.
    for (bool first = true; !batchHanded && !stop && room > 0; --room, first = false) {
      Node* node = nullptr;
      {
        QELMutexLock lock(s.mutex);
        if (first) s.SampleDepth();
        node = s.TakeFront(bound);
      }
      if (!node) break;
      const bool last = node == bound;
      ++handed;
      QELTraceDelivery delivery(
          kTraceCategory, [this] { return GetName(); }, TraceKey(node));
      stop = MessageHandler(QELThrMessage_var(Unwrap(node))) == QELMsgQStop;
      if (last) break;
    }
    {
      QELMutexLock lock(s.mutex);
      s.SettleIfEmpty();
    }
    if (stop || stopPolicy == QELMsgQStopWhenEmpty) return handed;
    if (maxMessages > 0 && handed >= maxMessages) return handed;
    int wait = -1;
    if (timeoutMs >= 0) {
      const std::int64_t left = deadline - qelhost::NowMs();
      if (left <= 0) return handed;
      wait = static_cast<int>(left);
    }
    if (!s.wake.WaitReadable(wait) && timeoutMs >= 0) return handed;
  }
}

const char* QELThrMessageQueue::GetName() const {
  return _state && _state->named ? _state->name.c_str() : nullptr;
}
QELMsgQSchedulePolicy QELThrMessageQueue::GetPolicy() const {
  return _state ? _state->policy : QELMsgQOneByOne;
}
bool QELThrMessageQueue::Usable() const {
  return _state != nullptr;
}

int QELThrMessageQueue::Count() const {
  if (!_state) return 0;
  State& s = *_state;
  QELMutexLock lock(s.mutex);
  std::size_t count = s.ordered.count;
  for (const Node* n = s.oldest; n; n = n->next.load(std::memory_order_acquire))
    if (n != &s.stub) ++count;
  return static_cast<int>(count);
}

int QELThrMessageQueue::GetCounters(QELThrMsgQCounters* out) const {
  if (!out) return -1;
  *out = {};
  if (!_state) return 0;
  const State& s = *_state;
  out->takes = s.takes.load(std::memory_order_relaxed);
  out->puts = s.puts.load(std::memory_order_relaxed);
  // Relaxed loads of two counters may see the takes ahead of the puts.
  out->depth = out->puts > out->takes ? out->puts - out->takes : 0;
  const std::uint64_t highest = s.highest.load(std::memory_order_relaxed);
  out->highestDepth = highest > out->depth ? highest : out->depth;
  return 0;
}
