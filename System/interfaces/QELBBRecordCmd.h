// The backbone message journal (BBRecord.xml) and the record command that
// carries backbone messages into the record controller.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELUtilities.h"

// One backbone message (class name, bytes, size) on its way to the record
// controller. Every instance is named "BBRecord", under the command
// selector. The command never copies or frees the text and bytes it points
// to. The journal's operations are static members. Main thread only.
class QEL_SYS_API QELBBRecordCmd : public QELCommand {
 public:
  QELBBRecordCmd(char* className = nullptr, char* data = nullptr, int size = 0);
  QELBBRecordCmd(QELBBRecordCmd& other);
  QELBBRecordCmd& operator=(const QELBBRecordCmd& other);
  ~QELBBRecordCmd() override;

  void SetMessageData(char* className, char* data, int size);
  void GetMessageData(char*& data);

  // The replay command, made on first use; null when it cannot be made.
  static QELBBRecordCmd* GetReplayBBRecordCmd();

  // Writes the message to the journal with sync 0. Gives 0.
  int SaveState(QELNotification* notification, QELMarshal& marshal) override;
  // Hands the next journal message to the communication library. Gives 0.
  int RestoreState(QELNotification* notification, QELMarshal& marshal) override;

  // Writes one message to the journal of a capture run; nothing otherwise.
  // Gives 0.
  static HRESULT WriteBBMessage(char* className, char* data, int size, int sync);
  // Reads the next message of a replay run: the name into the caller's
  // buffer (180 bytes always suffice), a new data buffer (new[]; the
  // caller's from then on, on success and failure alike; null when the
  // read stopped before all `size` bytes were read), size and sync.
  // Gives 0, or E_FAIL. Inactive journal: 0, nothing touched.
  static HRESULT ReadBBMessage(char*& className, char*& data, int& size, int& sync);

 private:
  static int IsBBRecordActive();
  static HRESULT EventFromBBRecord();

  char* _className;
  char* _messageData;
  int _messageSize;

  static QELBBRecordCmd* _singleton;
};

// Every function here is main thread only, as is every journal operation.

// The journal's exit handler: closes the root element and the file. Run at
// the process's exit, by the main thread.
QEL_SYS_API int CloseRoot(int unused);

extern "C" {
// WriteBBMessage and ReadBBMessage, for the libraries that find them by name.
QEL_SYS_API HRESULT SaveMessageData(char* className, char* data, int size, int sync);
QEL_SYS_API HRESULT ReadMessageData(char** className, char** data, int* size, int* sync);

// Prepares a replay run (makes the replay command). Gives -1 when its first
// call finds no record controller, else 0.
QEL_SYS_API int BBRecordInits();
// In a capture run, saves one backbone message through the record
// controller. The name and bytes must stay valid for the call. Gives 0.
QEL_SYS_API int BBRecordLogWait(char* className, char* data, int size);
// The replay command's data pointer; null outside a replay run.
QEL_SYS_API void GetMessageData(char** data);
}
