// The record controller of capture and replay runs.
#include "QELRecord.h"

#include "QELThreads.h"

namespace {
QELRecord* gRecord = nullptr;
}

QELRecord::~QELRecord() {
  // Destroying a record that Install has since replaced must leave the current one in place.
  if (gRecord == this) gRecord = nullptr;
}

QELRecord* QELRecord::GetMain() {
  QEL_ASSERT_MAIN_THREAD("QELRecord::GetMain");
  return gRecord;
}
void QELRecord::Install(QELRecord* record) {
  QEL_ASSERT_MAIN_THREAD("QELRecord::Install");
  // The previous record is not deleted here.
  gRecord = record;
}

int QELRecord::SaveState(QELCommand* command, QELNotification* notification) {
  QEL_ASSERT_MAIN_THREAD("QELRecord::SaveState");
  int result = -1;
  if (IsCapture() && command) result = command->SaveState(notification, _marshal);
  // The caller's reference is used up on every path, even when nothing was saved, and only after
  // the command has finished with the notification.
  if (notification) notification->Release();
  return result;
}

int QELRecord::ReplayNext(QELCommand* command) {
  QEL_ASSERT_MAIN_THREAD("QELRecord::ReplayNext");
  if (!IsReplay() || !command) return -1;
  return command->RestoreState(nullptr, _marshal);
}
