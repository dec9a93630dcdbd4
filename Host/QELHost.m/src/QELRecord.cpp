// The record controller of capture and replay runs.
#include "QELRecord.h"

namespace {
QELRecord* gRecord = nullptr;
}

QELRecord::~QELRecord() {
  if (gRecord == this) gRecord = nullptr;
}

QELRecord* QELRecord::GetMain() {
  return gRecord;
}
void QELRecord::Install(QELRecord* record) {
  gRecord = record;
}

int QELRecord::SaveState(QELCommand* command, QELNotification* notification) {
  int result = -1;
  if (IsCapture() && command) result = command->SaveState(notification, _marshal);
  if (notification) notification->Release();
  return result;
}

int QELRecord::ReplayNext(QELCommand* command) {
  if (!IsReplay() || !command) return -1;
  return command->RestoreState(nullptr, _marshal);
}
