// The thread-message record command: one instance per process, loaded with
// the messages of a save, called back by the record controller, and
// cleared again before the entry point returns.
#include "QELThrMsgRecord.h"

#include <cstdlib>
#include <cstring>

#include "QELPlainNotification.h"
#include "QELRecord.h"
#include "QELThrMsgRecordJournal.h"
#include "QELThrMsgReplay.h"

namespace {

class QELThrMsgRecordCmd : public QELCommand {
 public:
  QELThrMsgRecordCmd() : QELCommand(QELCommandSelector::GetCommandSelectorInstance(), &Name()) {}
  QELThrMsgRecordCmd(const QELThrMsgRecordCmd&) = delete;
  QELThrMsgRecordCmd& operator=(const QELThrMsgRecordCmd&) = delete;
  ~QELThrMsgRecordCmd() override {
    _messages = nullptr;
    _singleMessage = nullptr;
    Clear();
  }

  // The one instance, made on first use; null when it cannot be made.
  static QELThrMsgRecordCmd* GetThrMsgRecordCmd() {
    if (!_instance) _instance = new QELThrMsgRecordCmd;
    return _instance;
  }

  void SetQueueName(const char* queueName) {
    if (queueName) _queueName = strdup(queueName);
  }
  void SetMessages(const char* queueName, QELThrMessage** messages, std::int32_t count) {
    _messages = messages;
    _count = count;
    SetQueueName(queueName);
  }
  void SetSingleMessage(QELThrMessage* message) { _singleMessage = message; }

  // Back to idle after a save; the count keeps its last value.
  void Clear() {
    _messages = nullptr;
    _singleMessage = nullptr;
    std::free(_queueName);
    _queueName = nullptr;
  }

  int SaveState(QELNotification* /*notification*/, QELMarshal& /*marshal*/) override {
    QELThrMessage** array = _messages;
    std::int32_t count = _count;
    if (!array) {
      if (!_singleMessage) return -1;
      array = &_singleMessage;
      count = 1;
    }
    return WriteThrState(_queueName, array, count) < 0 ? -1 : 0;
  }

  int RestoreState(QELNotification* notification, QELMarshal& marshal) override {
    return ThrMsgReplayWait(this, notification, marshal);
  }

 private:
  static const QELString& Name() {
    static const QELString name("ThrMsgRecord");
    return name;
  }

  QELThrMessage* _singleMessage = nullptr;
  QELThrMessage** _messages = nullptr;
  std::int32_t _count = 0;
  char* _queueName = nullptr;

  static QELThrMsgRecordCmd* _instance;
};

QELThrMsgRecordCmd* QELThrMsgRecordCmd::_instance = nullptr;

int gInitsPending = 1;

QELRecord* CaptureController() {
  QELRecord* record = QELRecord::GetMain();
  return record && record->IsCapture() ? record : nullptr;
}

// The save common to both entry points: `load` fills the instance.
template <typename Load>
void Save(QELRecord* record, Load load) {
  auto* notification = new QELPlainNotification;
  QELThrMsgRecordCmd* command = QELThrMsgRecordCmd::GetThrMsgRecordCmd();
  if (!command) {
    // Not handed to the controller: nobody else would release it.
    if (notification) notification->Release();
    return;
  }
  load(*command);
  record->SaveState(command, notification);
  command->Clear();
}

}  // namespace

int ThrMsgRecordInits() {
  if (!gInitsPending) return 0;
  gInitsPending = 0;
  QELRecord* record = QELRecord::GetMain();
  if (!record) return -1;
  if (record->IsReplay()) QELThrMsgRecordCmd::GetThrMsgRecordCmd();
  return 0;
}

int ThrMsgRecordLogWait(QELThrMessage* message, const char* queueName) {
  if (QELRecord* record = CaptureController()) {
    Save(record, [&](QELThrMsgRecordCmd& command) {
      command.SetQueueName(queueName);
      command.SetSingleMessage(message);
    });
  }
  return 0;
}

int ThrMsgRecordMultipleLogWait(QELThrMessage** messages, std::int32_t count,
                                const char* queueName) {
  if (!messages) return -1;
  if (QELRecord* record = CaptureController()) {
    Save(record,
         [&](QELThrMsgRecordCmd& command) { command.SetMessages(queueName, messages, count); });
  }
  return 0;
}
