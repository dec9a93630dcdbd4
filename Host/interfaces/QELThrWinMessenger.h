// The main-thread messenger: runs jobs sent from any thread on the main
// thread's event loop.
#pragma once

#include "QELHostExport.h"

using QELThrWinJob = void (*)(void* data);

// Jobs run once per `Send`, in the order sent, one turn of the loop after
// they arrive. A burst of `Send` calls costs one descriptor write: only the
// call that finds the messenger idle wakes the loop. A burst of the same
// job costs no lock and no allocation.
//
// Memory ordering: a job's data written before `Send` is visible to the job
// on the main thread (each send releases, the loop acquires as it takes
// the jobs).
class QEL_HOST_API QELThrWinMessenger {
 public:
  QELThrWinMessenger(const QELThrWinMessenger&) = delete;
  QELThrWinMessenger& operator=(const QELThrWinMessenger&) = delete;

  // Queues `function(data)`. Gives 0, or -1 for a null function or when
  // memory runs out. Any thread.
  int Send(void* data, QELThrWinJob function);
  // Number of descriptor writes made so far (wake-ups of the loop). Any thread.
  long WakeUps() const;

 private:
  friend struct QELMessengerAccess;  // the event loop that runs the jobs
  struct State;
  explicit QELThrWinMessenger(State* state) : _state(state) {}
  ~QELThrWinMessenger() = default;
  State* _state;
};

// The messenger of the main application, or null while there is none. Any thread.
extern "C" QEL_HOST_API QELThrWinMessenger* QELThrWinInit(void* unused);
