// What the host tests share: commands made by name, jobs that count, a
// watchdog that keeps a faulty event loop from blocking a test for ever, and
// a wait for another thread to fall asleep in its wait for descriptors.
#pragma once

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "QELApplication.h"
#include "QELCommand.h"

namespace hosttest {

inline QELCommand* MakeCommand(const char* name) {
  QELString text(name);
  return new QELCommand(nullptr, &text);
}

// A job that counts its runs in the int it is given.
inline void CountJob(void* data) {
  ++*static_cast<int*>(data);
}

// Reads a non-blocking descriptor until nothing is left.
inline void Drain(int descriptor) {
  char buffer[64];
  while (::read(descriptor, buffer, sizeof buffer) > 0) {
  }
}

// Whether thread `tid` of this process sleeps in a poll or epoll wait, as a
// loop or a queue with nothing to do does. The kernel names the system
// call a thread is blocked in, and says "running" for one that is not.
inline bool SleepsInDescriptorWait(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return false;
  return number == SYS_poll || number == SYS_ppoll || number == SYS_epoll_wait ||
         number == SYS_epoll_pwait;
}

// Waits until thread `tid` sleeps in its wait for descriptors, so that what
// the caller does next has to wake it. Any thread but `tid`. The bound only
// ends a faulty run, and fails the test.
inline void AwaitDescriptorWait(pid_t tid) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!SleepsInDescriptorWait(tid)) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "thread " << tid << " never slept in its wait";
      return;
    }
    std::this_thread::yield();
  }
}

// Runs `expired` once on a thread of its own when `bound` has passed,
// unless the object goes first: the shared part of the watchdogs that end
// a faulty run. The wait only bounds a faulty run; a correct one never
// reaches it. The thread that makes it.
class Deadline {
 public:
  template <typename Expired>
  Deadline(std::chrono::seconds bound, Expired expired)
      : _thread([this, bound, expired] {
          std::unique_lock<std::mutex> lock(_mutex);
          if (!_cv.wait_for(lock, bound, [this] { return _done; })) expired();
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _done = true;
    }
    _cv.notify_all();
    _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _done = false;
  std::thread _thread;
};

// Turns a blocked loop into a failed test: after a generous delay it makes
// its own descriptor readable, which wakes the loop by a way of its own,
// and records that it had to.
class Watchdog {
 public:
  explicit Watchdog(QELApplication& app) : _app(app), _command(MakeCommand("watchdog")) {
    _fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    EXPECT_GE(_fd, 0);
    EXPECT_EQ(_app.AddFileDescriptor(_fd, _command, this, &Watchdog::OnReady, nullptr), 0);
    _deadline = std::make_unique<Deadline>(std::chrono::seconds(20), [this] {
      _fired.store(true);
      std::uint64_t one = 1;
      EXPECT_EQ(::write(_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    _deadline.reset();
    _app.RemoveFileDescriptor(_fd, _command);
    QELCleaner::DeleteOnTransactionEnd(_command);
    ::close(_fd);
  }

  bool Fired() const { return _fired.load(); }

 private:
  static void OnReady(QELCommand*, int descriptor, void*) { Drain(descriptor); }

  QELApplication& _app;
  QELCommand* _command;
  int _fd = -1;
  std::atomic<bool> _fired{false};
  std::unique_ptr<Deadline> _deadline;
};

}  // namespace hosttest
