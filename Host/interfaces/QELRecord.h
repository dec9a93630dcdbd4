// The record controller of capture and replay runs.
#pragma once

#include "QELCommand.h"
#include "QELHostExport.h"

// A program installs one controller for a capture or a replay run. In a
// capture run, `SaveState` has the command save its state at once. In a
// replay run, the program asks the controller to replay the next state of a
// command, which calls that command's `RestoreState`. Main thread only.
class QEL_HOST_API QELRecord {
 public:
  enum Mode { Capture, Replay };

  explicit QELRecord(Mode mode) : _mode(mode) {}
  QELRecord(const QELRecord&) = delete;
  QELRecord& operator=(const QELRecord&) = delete;
  virtual ~QELRecord();

  // Null unless a controller was installed.
  static QELRecord* GetMain();
  // Installs `record` (not owned; null uninstalls).
  static void Install(QELRecord* record);

  int IsCapture() const { return _mode == Capture; }
  int IsReplay() const { return _mode == Replay; }

  // Capture: calls `command->SaveState(notification, marshal)` before it
  // returns and takes over the caller's reference on the notification.
  // Gives the command's result, or -1 outside a capture run.
  virtual int SaveState(QELCommand* command, QELNotification* notification);
  // Replay: calls `command->RestoreState(null, marshal)` and gives its result,
  // or -1 outside a replay run or for a null command.
  virtual int ReplayNext(QELCommand* command);

 private:
  Mode _mode;
  QELMarshal _marshal;
};
