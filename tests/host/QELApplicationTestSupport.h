// What the application's tests and its stress tests share: probes that
// callbacks call, commands that count their destructions, descriptors to
// watch, the kinds of work a turn can have, and the fixture that ends what
// a test made.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "HostTestSupport.h"
#include "QELApplication.h"
#include "QELCommand.h"
#include "QELThrWinMessenger.h"
#include "QELThreads.h"

namespace apptest {

inline constexpr int kIdle = QELApplication::Idle;
inline constexpr int kEndOfTurn = QELApplication::EndOfTurn;

// What a callback saw, and what it does when called. Subscriptions and
// descriptor watches share one callback signature, so one probe serves both.
struct Probe {
  int id = 0;
  int calls = 0;
  QELCommand* command = nullptr;
  int value = 0;  // the descriptor or the kind
  std::vector<int>* order = nullptr;
  std::function<void(Probe&)> action;
};

inline void OnProbe(QELCommand* command, int value, void* data) {
  auto* probe = static_cast<Probe*>(data);
  ++probe->calls;
  probe->command = command;
  probe->value = value;
  if (probe->order) probe->order->push_back(probe->id);
  if (probe->action) probe->action(*probe);
}

// An action that runs `once` at the probe's first call and never again.
inline std::function<void(Probe&)> AtFirstCall(std::function<void()> once) {
  return [once = std::move(once)](Probe& self) {
    if (self.calls == 1) once();
  };
}

// A command that counts its destructions, and those that ran off the main
// thread; when destroyed it can hand another command to the cleaner.
class CountedCommand : public QELCommand {
 public:
  explicit CountedCommand(const QELString* name, QELCommand* handOverOnDestruction = nullptr)
      : QELCommand(nullptr, name), _handOver(handOverOnDestruction) {}
  ~CountedCommand() override {
    if (QELThreads::GetCurrentThreadId() != QELThreads::GetMainThread()->GetThreadId())
      offMainThread.fetch_add(1);
    destroyed.fetch_add(1);
    if (_handOver) QELCleaner::DeleteOnTransactionEnd(_handOver);
  }

  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> offMainThread{0};

 private:
  QELCommand* _handOver;
};

inline CountedCommand* MakeCounted(const char* name, QELCommand* handOver = nullptr) {
  QELString text(name);
  return new CountedCommand(&text, handOver);
}

// A descriptor to watch: a pipe (read end watched, write end fed) or an
// eventfd (one descriptor for both).
enum class SourceKind { kPipe, kEventFd };

inline void PrintTo(SourceKind kind, std::ostream* out) {
  *out << (kind == SourceKind::kPipe ? "Pipe" : "EventFd");
}

struct Source {
  int watched = -1;
  int fed = -1;
};

inline void MakeReadable(const Source& source, bool eventfd) {
  if (eventfd) {
    std::uint64_t one = 1;
    ASSERT_EQ(::write(source.fed, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  } else {
    char byte = 'x';
    ASSERT_EQ(::write(source.fed, &byte, 1), 1);
  }
}

// Whether `fd` can be read now, without waiting.
inline bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The work that makes a turn busy: a watched descriptor that is ready, or a
// job sent through the messenger.
enum class Work { kDescriptor, kJob };

inline void PrintTo(Work work, std::ostream* out) {
  *out << (work == Work::kDescriptor ? "ReadyDescriptor" : "MessengerJob");
}

class HostApplicationTest : public ::testing::Test {
 protected:
  HostApplicationTest() : _app(std::make_unique<QELApplication>("host-test")) {
    CountedCommand::destroyed = 0;
    CountedCommand::offMainThread = 0;
  }
  ~HostApplicationTest() override {
    for (QELCommand* command : _commands) QELCleaner::DeleteOnTransactionEnd(command);
    _app.reset();                  // ends the last transaction
    QELCleaner::EndTransaction();  // when the test already ended the application
    for (int fd : _fds) ::close(fd);
  }

  QELApplication& App() { return *_app; }

  QELCommand* NewCommand(const char* name = "command") {
    QELCommand* command = hosttest::MakeCommand(name);
    _commands.push_back(command);
    return command;
  }

  int Subscribe(int kind, QELCommand* command, Probe& probe) {
    return App().Subscribe(kind, command, &probe, &OnProbe, nullptr);
  }
  int Watch(int descriptor, QELCommand* command, Probe& probe) {
    return App().AddFileDescriptor(descriptor, command, &probe, &OnProbe, nullptr);
  }

  Source Open(SourceKind kind) {
    Source source;
    if (kind == SourceKind::kEventFd) {
      source.watched = source.fed = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      EXPECT_GE(source.watched, 0);
      _fds.push_back(source.watched);
    } else {
      int ends[2];
      EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
      source.watched = ends[0];
      source.fed = ends[1];
      _fds.push_back(ends[0]);
      _fds.push_back(ends[1]);
    }
    return source;
  }
  // A readable pipe whose read end is watched.
  Source ReadablePipe() {
    Source source = Open(SourceKind::kPipe);
    MakeReadable(source, false);
    return source;
  }

  // One callback of each kind for the next turns: a readable pipe watched,
  // an end-of-turn and an idle subscription, and two jobs sent.
  struct OneOfEach {
    Source source;
    Probe watch, endOfTurn, idle;
    int jobs = 0;
  };
  void Arm(OneOfEach& each) {
    QELCommand* command = NewCommand();
    each.source = ReadablePipe();
    ASSERT_EQ(Watch(each.source.watched, command, each.watch), 0);
    ASSERT_EQ(Subscribe(kEndOfTurn, command, each.endOfTurn), 0);
    ASSERT_EQ(Subscribe(kIdle, command, each.idle), 0);
    ASSERT_EQ(App().Messenger()->Send(&each.jobs, &hosttest::CountJob), 0);
    ASSERT_EQ(App().Messenger()->Send(&each.jobs, &hosttest::CountJob), 0);
  }

  // Closes a descriptor the fixture made, so that it is not closed twice.
  void Close(int fd) {
    for (int& kept : _fds)
      if (kept == fd) kept = -1;
    ::close(fd);
  }

  std::unique_ptr<QELApplication> _app;
  std::vector<QELCommand*> _commands;
  std::vector<int> _fds;
};

}  // namespace apptest
