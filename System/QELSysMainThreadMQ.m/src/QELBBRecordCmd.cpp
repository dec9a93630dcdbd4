// The backbone record command: capture through the record controller, and
// replay through the communication library's replay entry.
#include "QELBBRecordCmd.h"

#include <cstdio>

#include "QELDiagnostics.h"
#include "QELLookUpOnce.h"
#include "QELPlainNotification.h"
#include "QELRecord.h"

// In a capture run, BBRecordLogWait wraps a message's class name, bytes and size in a new command
// and hands it to the main record; the command's SaveState writes them to the backbone journal
// through WriteBBMessage. In a replay run one shared command is used instead: RestoreState calls
// the communication library's entry, and the free GetMessageData gives out the pointer that the
// shared command holds. Commands borrow the name and bytes, neither copying nor freeing them, so
// both must stay valid for as long as a command may read them.
QELBBRecordCmd* QELBBRecordCmd::_singleton = nullptr;

namespace {

int gInitsPending = 1;
int gReplayLookupPending = 1;
HRESULT (*gReplayEntry)() = nullptr;

// Built on the first call, so a command made during another file's static initialisation still
// finds its name. The base is given the address of this one object, not of a temporary.
const QELString& CommandName() {
  static const QELString name("BBRecord");
  return name;
}

}  // namespace

QELBBRecordCmd::QELBBRecordCmd(char* className, char* data, int size)
    : QELCommand(QELCommandSelector::GetCommandSelectorInstance(), &CommandName()),
      _className(className),
      _messageData(data),
      _messageSize(size) {
  QELDiagnosticLine(2, "QELBBRecordCmd::CTOR () <%p> ", static_cast<void*>(this));
}

QELBBRecordCmd::QELBBRecordCmd(QELBBRecordCmd& other)
    : QELCommand(other),
      _className(other._className),
      _messageData(other._messageData),
      _messageSize(other._messageSize) {}

// Self-assignment is safe: the fields are borrowed pointers and a size, and
// the base's assignment copies plain fields too.
// NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
QELBBRecordCmd& QELBBRecordCmd::operator=(const QELBBRecordCmd& other) {
  QELCommand::operator=(other);
  _className = other._className;
  _messageData = other._messageData;
  _messageSize = other._messageSize;
  return *this;
}

QELBBRecordCmd::~QELBBRecordCmd() {
  QELDiagnosticLine(2, "QELBBRecordCmd::DTOR () <%p> ", static_cast<void*>(this));
  _className = nullptr;
  _messageData = nullptr;
  _messageSize = 0;
}

void QELBBRecordCmd::SetMessageData(char* className, char* data, int size) {
  _className = className;
  _messageData = data;
  _messageSize = size;
}

void QELBBRecordCmd::GetMessageData(char*& data) {
  data = _messageData;
}

QELBBRecordCmd* QELBBRecordCmd::GetReplayBBRecordCmd() {
  if (!_singleton) _singleton = new QELBBRecordCmd();
  return _singleton;
}

int QELBBRecordCmd::SaveState(QELNotification* /*notification*/, QELMarshal& /*marshal*/) {
  QELDiagnosticLine(2, "QELBBRecordCmd::SaveState () storing class <%s> ",
                    _className ? _className : "(null)");
  // The bytes need not end with a NUL: show no more than the message holds.
  const int shown = _messageData && _messageSize > 0 ? _messageSize : 0;
  QELDiagnosticLine(2, "QELBBRecordCmd::SaveState () storing message<%.*s> <%d> ", shown,
                    _messageData ? _messageData : "", _messageSize);
  WriteBBMessage(_className, _messageData, _messageSize, 0);
  return 0;
}

int QELBBRecordCmd::RestoreState(QELNotification* /*notification*/, QELMarshal& /*marshal*/) {
  QELDiagnosticLine(2, "%s", "QELBBRecordCmd::RestoreState () ");
  EventFromBBRecord();
  return 0;
}

HRESULT QELBBRecordCmd::EventFromBBRecord() {
  const auto entry =
      QELLookUpOnce(gReplayLookupPending, gReplayEntry, "QELSysCommunication", "EventFromBBRecord");
  // E_FAIL stands for an entry that was not found; otherwise the result is the entry's own.
  return entry ? entry() : E_FAIL;
}

// The first call makes the shared command if the run is a replay, and gives -1 if there is no main
// record.
int BBRecordInits() {
  if (!gInitsPending) return 0;
  gInitsPending = 0;
  QELRecord* record = QELRecord::GetMain();
  if (!record) return -1;
  if (record->IsReplay()) QELBBRecordCmd::GetReplayBBRecordCmd();
  return 0;
}

int BBRecordLogWait(char* className, char* data, int size) {
  QELRecord* record = QELRecord::GetMain();
  // Outside a capture run nothing is allocated, and 0 is given as after a recorded message.
  if (!record || !record->IsCapture()) return 0;
  auto* notification = new QELPlainNotification;
  auto* command = new QELBBRecordCmd(className, data, size);
  if (!command) {
    // Not handed to the controller: nobody else would release it.
    if (notification) notification->Release();
    return 0;
  }
  record->SaveState(command, notification);
  // Deletion is requested only after SaveState has been given the command, and is left to the end
  // of the transaction.
  QELCleaner::DeleteOnTransactionEnd(command);
  return 0;
}

// Outside a replay run the caller gets null, not its old value.
void GetMessageData(char** data) {
  if (!data) return;
  *data = nullptr;
  QELRecord* record = QELRecord::GetMain();
  if (!record || !record->IsReplay()) return;
  if (QELBBRecordCmd* replay = QELBBRecordCmd::GetReplayBBRecordCmd())
    replay->GetMessageData(*data);
}
