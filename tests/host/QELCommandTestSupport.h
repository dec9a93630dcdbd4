// What the command tests and their stress tests share: a notification and
// a command that count their destructions, and the fixture that ends
// what a test made.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "QELCommand.h"

namespace commandtest {

// A notification that counts its destructions.
class CountedNotification : public QELNotification {
 public:
  explicit CountedNotification(int value) : QELNotification(value) {}
  ~CountedNotification() override { destroyed.fetch_add(1); }
  static inline std::atomic<int> destroyed{0};
};

// A command that writes down what reaches it and counts its destructions;
// when destroyed it can hand another command to the cleaner.
class RecordingCommand : public QELCommand {
 public:
  explicit RecordingCommand(const QELString& name, QELCommand* parent = nullptr,
                            QELCommand* handOver = nullptr)
      : QELCommand(parent, &name), _handOver(handOver) {}
  ~RecordingCommand() override {
    destroyed.fetch_add(1);
    if (_handOver) QELCleaner::DeleteOnTransactionEnd(_handOver);
  }

  QELNotifPropagationMode AnalyseNotification(QELCommand* from,
                                              QELNotification* notification) override {
    ++received;
    lastFrom = from;
    lastValue = notification->Value();
    notification->AddRef();
    lastCount = notification->Release();  // the references the sender still holds
    return 0;
  }

  int received = 0;
  QELCommand* lastFrom = nullptr;
  int lastValue = 0;
  int lastCount = 0;
  static inline std::atomic<int> destroyed{0};

 private:
  QELCommand* _handOver;
};

class HostCommandTest : public ::testing::Test {
 protected:
  HostCommandTest() {
    CountedNotification::destroyed = 0;
    RecordingCommand::destroyed = 0;
  }
  ~HostCommandTest() override {
    for (QELCommand* command : _commands) QELCleaner::DeleteOnTransactionEnd(command);
    QELCleaner::EndTransaction();
  }

  RecordingCommand* Make(const char* name, QELCommand* parent = nullptr) {
    auto* command = new RecordingCommand(name, parent);
    _commands.push_back(command);
    return command;
  }

  std::vector<QELCommand*> _commands;
};

}  // namespace commandtest
