/// @file
/// The record controller of capture and replay runs.
#pragma once

#include "QELCommand.h"
#include "QELHostExport.h"

/// A program installs one controller for a capture or a replay run. In a
/// capture run, `SaveState` has the command save its state at once. In a
/// replay run, the program asks the controller to replay the next state of a
/// command, which calls that command's `RestoreState`. Main thread only.
class QEL_HOST_API QELRecord {
 public:
  /// What a run does.
  enum Mode {
    Capture,  ///< saves states into the journals
    Replay    ///< reads them back
  };

  /// Makes a controller; Install makes it the run's.
  /// @param mode What the run does.
  explicit QELRecord(Mode mode) : _mode(mode) {}
  QELRecord(const QELRecord&) = delete;
  QELRecord& operator=(const QELRecord&) = delete;
  /// Uninstalls the controller when it is the installed one.
  virtual ~QELRecord();

  /// The installed controller.
  /// @return It, or null unless one was installed.
  static QELRecord* GetMain();
  /// Installs a controller.
  /// @param record The controller (not owned); null uninstalls.
  static void Install(QELRecord* record);

  /// Whether this is a capture run's controller.
  /// @return Non-zero when it is.
  int IsCapture() const { return _mode == Capture; }
  /// Whether this is a replay run's controller.
  /// @return Non-zero when it is.
  int IsReplay() const { return _mode == Replay; }

  /// Capture: calls `command->SaveState(notification, marshal)` before it
  /// returns.
  /// @param command The command whose state is saved.
  /// @param notification What it is saved for; the caller's reference is
  ///        taken over (released before this returns), also outside a
  ///        capture run.
  /// @return The command's result, or -1 outside a capture run or for a
  ///         null command.
  virtual int SaveState(QELCommand* command, QELNotification* notification);
  /// Replay: calls `command->RestoreState(null, marshal)`.
  /// @param command The command whose next state is restored.
  /// @return Its result, or -1 outside a replay run or for a null command.
  virtual int ReplayNext(QELCommand* command);

 private:
  Mode _mode;
  QELMarshal _marshal;
};
