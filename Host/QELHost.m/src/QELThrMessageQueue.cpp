// Thread message queues: a list handed over under a mutex, and a wake-up
// descriptor written only when the list goes from empty to non-empty.
#include "QELThrMessageQueue.h"

#include <cstdlib>
#include <deque>
#include <string>
#include <unordered_map>

#include "QELMainThreadLibrary.h"
#include "QELPlatform.h"
#include "QELThreads.h"

struct QELThrMessageQueue::State {
  std::string name;
  bool named = false;
  QELMsgQSchedulePolicy policy = QELMsgQOneByOne;
  bool reacting = false;  // the descriptor is watched by the main loop
  QELMutex mutex;
  // Oldest first; each entry holds one reference.
  std::deque<QELThrMessage*> messages QEL_GUARDED_BY(mutex);
  qelhost::WakeFd wake;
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

QELThrMessageQueue::QELThrMessageQueue(const char* name) : _state(new State) {
  if (name) {
    _state->name = name;
    _state->named = true;
    AcceptExternConnections(1);
  }
}

// A copy is a new, empty queue with the same name and policy; it is not
// listed under the name, which stays with the original.
QELThrMessageQueue::QELThrMessageQueue(const QELThrMessageQueue& other) : _state(new State) {
  _state->name = other._state->name;
  _state->named = other._state->named;
  _state->policy = other._state->policy;
}

QELThrMessageQueue& QELThrMessageQueue::operator=(const QELThrMessageQueue& other) {
  if (this != &other) _state->policy = other._state->policy;
  return *this;
}

QELThrMessageQueue::~QELThrMessageQueue() {
  // A queue destroyed while its descriptor is still watched would leave the
  // event loop a watch whose data is gone.
  if (_state->reacting) StopReacting();
  if (_state->named) Unlist(this, _state->name);
  std::deque<QELThrMessage*> left;
  {
    QELMutexLock lock(_state->mutex);
    left.swap(_state->messages);
  }
  for (QELThrMessage* m : left) m->Release();
  delete _state;
}

int QELThrMessageQueue::PutMsg(QELThrMessage* message) {
  if (!message) return -1;
  message->AddRef();
  bool wasEmpty = false;
  bool pushed = true;
  {
    QELMutexLock lock(_state->mutex);
    try {
      wasEmpty = _state->messages.empty();
      _state->messages.push_back(message);
    } catch (const std::bad_alloc&) {
      pushed = false;
    }
  }
  if (!pushed) {
    message->Release();
    return -1;
  }
  if (wasEmpty) _state->wake.Signal();
  return 0;
}

// Takes one message out at the front or the back. The descriptor is
// cleared first and signalled again when messages remain, so that it is
// readable exactly while messages wait.
QELThrMessage_var QELThrMessageQueue::TakeOne(bool front) {
  _state->wake.Drain();
  QELThrMessage* m = nullptr;
  bool more = false;
  {
    QELMutexLock lock(_state->mutex);
    if (!_state->messages.empty()) {
      m = front ? _state->messages.front() : _state->messages.back();
      if (front)
        _state->messages.pop_front();
      else
        _state->messages.pop_back();
    }
    more = !_state->messages.empty();
  }
  if (more) _state->wake.Signal();
  return QELThrMessage_var(m);
}

QELThrMessage_var QELThrMessageQueue::GetFirstMessage() {
  return TakeOne(true);
}
QELThrMessage_var QELThrMessageQueue::GetLastMessage() {
  return TakeOne(false);
}

QELThrMessage** QELThrMessageQueue::GetMessages(int* count) {
  std::deque<QELThrMessage*> taken;
  _state->wake.Drain();
  {
    QELMutexLock lock(_state->mutex);
    taken.swap(_state->messages);
  }
  if (count) *count = static_cast<int>(taken.size());
  if (taken.empty()) return nullptr;
  auto** array =
      static_cast<QELThrMessage**>(std::malloc((taken.size() + 1) * sizeof(QELThrMessage*)));
  if (!array) {
    // Nothing is lost: the messages go back in front, in order.
    {
      QELMutexLock lock(_state->mutex);
      _state->messages.insert(_state->messages.begin(), taken.begin(), taken.end());
    }
    _state->wake.Signal();
    if (count) *count = 0;
    return nullptr;
  }
  std::size_t i = 0;
  for (QELThrMessage* m : taken) array[i++] = m;
  array[i] = nullptr;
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
  if (!_state->named) return -1;
  if (!accept) {
    Unlist(this, _state->name);
    return 0;
  }
  Directory& d = TheDirectory();
  QELMutexLock lock(d.mutex);
  d.byName.emplace(_state->name, this);  // the first queue of a name keeps it
  return 0;
}

int QELThrMessageQueue::SetPolicy(QELMsgQSchedulePolicy policy) {
  _state->policy = policy;
  return 0;
}

int QELThrMessageQueue::Wait(int timeoutMs) {
  if (Count() == 0) _state->wake.WaitReadable(timeoutMs);
  return Count();
}

int QELThrMessageQueue::ReactFromMainLoop() {
  static const auto add = QELMainThreadLibraryFunction<MainThreadFDFunction>("MainThreadAddFD");
  if (!add) return -1;
  add(this, GetPort(), 0);
  _state->reacting = true;
  return 0;
}

int QELThrMessageQueue::CeaseReactingFromMainLoop() {
  return StopReacting();
}

int QELThrMessageQueue::StopReacting() {
  static const auto remove = QELMainThreadLibraryFunction<MainThreadRemFunction>("MainThreadRemFD");
  if (!remove) return -1;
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
  return _state->wake.Fd();
}

int QELThrMessageQueue::WaitFromThrMessageQ(int timeoutMs, int maxMessages,
                                            QELMsgQStopPolicy stopPolicy) {
  State& s = *_state;
  const std::int64_t deadline = timeoutMs < 0 ? 0 : qelhost::NowMs() + timeoutMs;
  int handed = 0;
  for (;;) {
    // Clear the descriptor before taking the messages: a message put after
    // the take writes it again, so none waits without a wake-up.
    s.wake.Drain();
    std::deque<QELThrMessage*> batch;
    bool more = false;
    {
      QELMutexLock lock(s.mutex);
      const int room = maxMessages > 0 ? maxMessages - handed : -1;
      if (room < 0 || static_cast<std::size_t>(room) >= s.messages.size()) {
        batch.swap(s.messages);
      } else {
        batch.assign(s.messages.begin(), s.messages.begin() + room);
        s.messages.erase(s.messages.begin(), s.messages.begin() + room);
        more = true;
      }
    }
    if (more) s.wake.Signal();  // readable while messages wait

    bool stop = false;
    if (!batch.empty() && s.policy == QELMsgQBatch) {
      auto** array =
          static_cast<QELThrMessage**>(std::malloc((batch.size() + 1) * sizeof(QELThrMessage*)));
      if (array) {
        std::size_t i = 0;
        for (QELThrMessage* m : batch) array[i++] = m;
        array[i] = nullptr;
        handed += static_cast<int>(batch.size());
        batch.clear();
        stop = MultipleMessagesHandler(array) == QELMsgQStop;
      }
    }
    while (!batch.empty() && !stop) {
      QELThrMessage_var message(batch.front());
      batch.pop_front();
      ++handed;
      stop = MessageHandler(message) == QELMsgQStop;
    }
    if (!batch.empty()) {
      // A handler said stop: what it did not take goes back in front.
      {
        QELMutexLock lock(s.mutex);
        s.messages.insert(s.messages.begin(), batch.begin(), batch.end());
      }
      s.wake.Signal();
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
  return _state->named ? _state->name.c_str() : nullptr;
}
QELMsgQSchedulePolicy QELThrMessageQueue::GetPolicy() const {
  return _state->policy;
}

int QELThrMessageQueue::Count() const {
  QELMutexLock lock(_state->mutex);
  return static_cast<int>(_state->messages.size());
}
