// The main-thread messenger: a job list handed over under a mutex, and a
// wake-up descriptor written only when the list goes from idle to pending.
#include "QELThrWinMessenger.h"

#include <atomic>
#include <new>
#include <vector>

#include "QELApplication.h"
#include "QELMessengerAccess.h"
#include "QELPlatform.h"
#include "QELThreads.h"

namespace {
constexpr std::size_t kKeptJobs = 4096;
}  // namespace

struct QELThrWinMessenger::State {
  struct Job {
    QELThrWinJob function;
    void* data;
  };
  QELMutex mutex;
  std::vector<Job> jobs QEL_GUARDED_BY(mutex);
  // Set by the Send that wakes the loop, cleared by the loop before it
  // takes the jobs: while it is set, further sends need no wake-up.
  std::atomic<bool> pending{false};
  std::atomic<long> wakeUps{0};
  qelhost::WakeFd wake;
  std::vector<Job> running;  // main thread only; kept to reuse its memory
};

int QELThrWinMessenger::Send(void* data, QELThrWinJob function) {
  if (!function) return -1;
  {
    QELMutexLock lock(_state->mutex);
    try {
      _state->jobs.push_back({function, data});
    } catch (const std::bad_alloc&) {
      return -1;
    }
  }
  if (!_state->pending.exchange(true)) {
    _state->wakeUps.fetch_add(1, std::memory_order_relaxed);
    _state->wake.Signal();
  }
  return 0;
}

long QELThrWinMessenger::WakeUps() const {
  return _state->wakeUps.load(std::memory_order_relaxed);
}

QELThrWinMessenger* QELMessengerAccess::Create() {
  auto* state = new (std::nothrow) QELThrWinMessenger::State;
  if (!state) return nullptr;
  if (!state->wake.Valid()) {
    delete state;
    return nullptr;
  }
  auto* messenger = new (std::nothrow) QELThrWinMessenger(state);
  if (!messenger) delete state;
  return messenger;
}

void QELMessengerAccess::Destroy(QELThrWinMessenger* messenger) {
  if (!messenger) return;
  delete messenger->_state;
  delete messenger;
}

int QELMessengerAccess::Fd(const QELThrWinMessenger* messenger) {
  return messenger->_state->wake.Fd();
}

void QELMessengerAccess::Wake(const QELThrWinMessenger* messenger) {
  messenger->_state->wake.Signal();
}

int QELMessengerAccess::RunJobs(QELThrWinMessenger* messenger) {
  QELThrWinMessenger::State& s = *messenger->_state;
  // Clear the descriptor, then the flag, then take the jobs: a send after
  // the flag is cleared writes the descriptor again, so no job waits
  // without a wake-up.
  s.wake.Drain();
  s.pending.store(false);
  {
    QELMutexLock lock(s.mutex);
    s.running.swap(s.jobs);
  }
  const int ran = static_cast<int>(s.running.size());
  for (const auto& job : s.running) job.function(job.data);
  s.running.clear();
  // Keep the list's memory for ordinary turns, but give back what a burst grew.
  if (s.running.capacity() > kKeptJobs)
    std::vector<QELThrWinMessenger::State::Job>().swap(s.running);
  return ran;
}

QELThrWinMessenger* QELThrWinInit(void* /*unused*/) {
  QELApplication* app = QELApplication::MainApplication();
  return app ? app->Messenger() : nullptr;
}
