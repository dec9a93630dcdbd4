// Thread message queues: a lock-free inbox that producers push onto, an
// ordered list that takers hold a mutex for, and a wake-up descriptor
// written only when the inbox goes from empty to non-empty.
#include "QELThrMessageQueue.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "QELAllocation.h"
#include "QELMainThreadLibrary.h"
#include "QELPlatform.h"
#include "QELThreads.h"

namespace {

// One waiting message; the node holds the message's reference.
struct Node {
  QELThrMessage* message;
  Node* next = nullptr;
  Node* prev = nullptr;  // set once the node is in the ordered list
};

// Messages in the order put, oldest first, as a doubly linked chain of
// nodes: taking a batch out and putting what a handler left back in front
// relink nodes and never allocate, so a message once put is never lost to
// a failed allocation.
struct Chain {
  Node* first = nullptr;
  Node* last = nullptr;
  std::size_t count = 0;

  bool Empty() const { return count == 0; }

  // Appends `other` after the last node.
  void Append(Chain other) {
    if (other.Empty()) return;
    other.first->prev = last;
    if (last)
      last->next = other.first;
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
  // Detaches the oldest `n` nodes (all, when fewer).
  Chain TakeFront(std::size_t n) {
    if (n == 0) return Chain();
    if (n >= count) return std::exchange(*this, Chain());
    Chain front{first, first, n};
    for (std::size_t i = 1; i < n; ++i) front.last = front.last->next;
    first = front.last->next;
    first->prev = nullptr;
    front.last->next = nullptr;
    count -= n;
    return front;
  }
  Node* PopFront() {
    Node* n = first;
    first = n->next;
    if (first)
      first->prev = nullptr;
    else
      last = nullptr;
    --count;
    return n;
  }
  Node* PopBack() {
    Node* n = last;
    last = n->prev;
    if (last)
      last->next = nullptr;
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
      return new (message->_link) Node{message};
    return new (std::nothrow) Node{message};
  }
  // Gives the message of a node taken out, and frees the node.
  static QELThrMessage* Unwrap(Node* node) {
    QELThrMessage* m = node->message;
    if (static_cast<void*>(node) == static_cast<void*>(m->_link)) {
      node->~Node();
      m->_linkClaimed.store(false, std::memory_order_release);
    } else {
      delete node;
    }
    return m;
  }
};

namespace {

QELThrMessage* Unwrap(Node* node) {
  return QELThrMessageLink::Unwrap(node);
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

// Producers push onto `inbox`, a stack, without a lock: putting a message
// costs one compare-and-swap, however many threads put at once. Whoever
// takes messages out holds the mutex, moves the inbox behind `messages` in
// the order put, and takes from there.
struct QELThrMessageQueue::State {
  std::string name;
  bool named = false;
  QELMsgQSchedulePolicy policy = QELMsgQOneByOne;
  bool reacting = false;              // the descriptor is watched by the main loop
  std::atomic<Node*> inbox{nullptr};  // newest first
  QELMutex mutex;
  Chain messages QEL_GUARDED_BY(mutex);
  qelhost::WakeFd wake;

  // Moves what producers put behind the messages already in order.
  void Absorb() QEL_REQUIRES(mutex) {
    Node* top = inbox.exchange(nullptr, std::memory_order_acquire);
    if (!top) return;
    Chain arrived;
    arrived.last = top;
    for (Node* n = top; n;) {
      Node* older = n->next;
      n->next = arrived.first;
      if (arrived.first) arrived.first->prev = n;
      arrived.first = n;
      ++arrived.count;
      n = older;
    }
    arrived.first->prev = nullptr;
    messages.Append(arrived);
  }
  // Takes up to `n` oldest messages out; signals the descriptor again when
  // some remain, so that it stays readable while messages wait. The caller
  // drained the descriptor first.
  Chain Take(std::size_t n) {
    Chain taken;
    bool more = false;
    {
      QELMutexLock lock(mutex);
      Absorb();
      taken = messages.TakeFront(n);
      more = !messages.Empty();
    }
    if (more) wake.Signal();
    return taken;
  }
  // Puts messages taken out back in front, in order.
  void PutBack(Chain chain) {
    if (chain.Empty()) return;
    {
      QELMutexLock lock(mutex);
      messages.Prepend(chain);
    }
    wake.Signal();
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
  Chain left = _state->Take(SIZE_MAX);
  while (!left.Empty()) Unwrap(left.PopFront())->Release();
  delete _state;
}

int QELThrMessageQueue::PutMsg(QELThrMessage* message) {
  if (!message || !_state) return -1;
  Node* node = QELThrMessageLink::Make(message);
  if (!node) return -1;
  message->AddRef();
  // Release: the message's contents reach whoever takes the node.
  Node* top = _state->inbox.load(std::memory_order_relaxed);
  do {
    node->next = top;
  } while (!_state->inbox.compare_exchange_weak(top, node, std::memory_order_release,
                                                std::memory_order_relaxed));
  // Only the put that finds the inbox empty writes the descriptor: a later
  // one finds the descriptor already written and not yet drained.
  if (!top) _state->wake.Signal();
  return 0;
}

QELThrMessage_var QELThrMessageQueue::TakeOne(bool front) {
  if (!_state) return QELThrMessage_var();
  _state->wake.Drain();
  Node* node = nullptr;
  bool more = false;
  {
    QELMutexLock lock(_state->mutex);
    _state->Absorb();
    if (!_state->messages.Empty())
      node = front ? _state->messages.PopFront() : _state->messages.PopBack();
    more = !_state->messages.Empty();
  }
  if (more) _state->wake.Signal();
  return QELThrMessage_var(node ? Unwrap(node) : nullptr);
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
  _state->wake.Drain();
  Chain taken = _state->Take(SIZE_MAX);
  if (count) *count = static_cast<int>(taken.count);
  if (taken.Empty()) return nullptr;
  QELThrMessage** array = ToArray(taken);
  if (!array) {
    // Nothing is lost: the messages go back in front, in order.
    _state->PutBack(taken);
    if (count) *count = 0;
  }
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
    // A put signals after its message is visible, so another taker may
    // have taken it before the signal came: the descriptor is readable
    // with nothing waiting. Clear it, and write it again if a message came
    // in the meantime, so that no wake-up is lost.
    if (Count() == 0) {
      _state->wake.Drain();
      if (Count() > 0) _state->wake.Signal();
    }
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
    // Clear the descriptor before taking the messages: a message put after
    // the take writes it again, so none waits without a wake-up.
    s.wake.Drain();
    const int room = maxMessages > 0 ? maxMessages - handed : -1;
    Chain batch = s.Take(room < 0 ? SIZE_MAX : static_cast<std::size_t>(room));

    bool stop = false;
    if (!batch.Empty() && s.policy == QELMsgQBatch) {
      const auto count = static_cast<int>(batch.count);
      if (QELThrMessage** array = ToArray(batch)) {
        handed += count;
        stop = MultipleMessagesHandler(array) == QELMsgQStop;
      }
    }
    while (!batch.Empty() && !stop) {
      QELThrMessage_var message(Unwrap(batch.PopFront()));
      ++handed;
      stop = MessageHandler(message) == QELMsgQStop;
    }
    // A handler said stop: what it did not take goes back in front.
    s.PutBack(batch);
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
  QELMutexLock lock(_state->mutex);
  _state->Absorb();
  return static_cast<int>(_state->messages.count);
}
