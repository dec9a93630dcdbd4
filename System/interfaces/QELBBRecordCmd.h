/// @file
/// The backbone message journal (BBRecord.xml) and the record command that
/// carries backbone messages into the record controller.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"
#include "QELUtilities.h"

/// One backbone message (class name, bytes, size) on its way to the record
/// controller. Every instance is named "BBRecord", under the command
/// selector. The command never copies or frees the text and bytes it points
/// to. The journal's operations are static members. The first constructor
/// and the destructor each write a line to standard error. Main thread only.
class QEL_SYS_API QELBBRecordCmd : public QELCommand {
 public:
  /// Makes a command for one message.
  /// @param className The message's class name (not copied).
  /// @param data Its bytes (not copied).
  /// @param size Their count.
  QELBBRecordCmd(char* className = nullptr, char* data = nullptr, int size = 0);
  /// A copy points to the same name and bytes.
  /// @param other The command copied.
  QELBBRecordCmd(QELBBRecordCmd& other);
  /// Points to the other command's name and bytes.
  /// @param other The command copied.
  /// @return This command.
  QELBBRecordCmd& operator=(const QELBBRecordCmd& other);
  ~QELBBRecordCmd() override;

  /// Points the command to another message.
  /// @param className The message's class name (not copied).
  /// @param data Its bytes (not copied).
  /// @param size Their count.
  void SetMessageData(char* className, char* data, int size);
  /// The bytes the command points to.
  /// @param data Receives them (not copied); null when there are none.
  void GetMessageData(char*& data);

  /// The replay command, made on first use and kept.
  /// @return It; null when it cannot be made.
  static QELBBRecordCmd* GetReplayBBRecordCmd();

  /// Writes the message to the journal with sync 0, and two lines to
  /// standard error that say what it stores.
  /// @param notification Not used.
  /// @param marshal Not used.
  /// @return 0.
  int SaveState(QELNotification* notification, QELMarshal& marshal) override;
  /// Hands the next journal message to the communication library, which
  /// gives it to the program's receiver (QELSysCommunicationSetReceiver).
  /// @param notification Not used.
  /// @param marshal Not used.
  /// @return 0.
  int RestoreState(QELNotification* notification, QELMarshal& marshal) override;

  /// Writes one message to the journal of a capture run; nothing otherwise.
  /// @param className The message's class name.
  /// @param data Its bytes.
  /// @param size Their count.
  /// @param sync Its sync value.
  /// @return 0.
  static HRESULT WriteBBMessage(char* className, char* data, int size, int sync);
  /// Reads the next message of a replay run. An inactive journal gives 0
  /// and touches nothing.
  /// @param className Receives the name, into the caller's buffer (180
  ///        bytes always suffice).
  /// @param data Receives a new buffer (new[]) with the bytes, the caller's
  ///        from then on, on success and failure alike; null when the read
  ///        stopped before all `size` bytes were read.
  /// @param size Receives their count.
  /// @param sync Receives the sync value.
  /// @return 0, or E_FAIL.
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

/// The journal's exit handler: closes the root element and the file. Run at
/// the process's exit, by the thread that calls exit (the main thread as it
/// returns from main, as a rule): no other thread may be using the journals
/// then. A program has no call to make.
/// @param unused Not used.
/// @return 0.
QEL_SYS_API int CloseRoot(int unused);

extern "C" {
/// QELBBRecordCmd::WriteBBMessage, for the libraries that find it by name.
/// Main thread only.
/// @param className The message's class name.
/// @param data Its bytes.
/// @param size Their count.
/// @param sync Its sync value.
/// @return 0.
QEL_SYS_API HRESULT SaveMessageData(char* className, char* data, int size, int sync);
/// QELBBRecordCmd::ReadBBMessage, for the libraries that find it by name.
/// Main thread only.
/// @param className Receives the name, into the caller's buffer (180 bytes
///        always suffice).
/// @param data Receives a new buffer (new[]), the caller's.
/// @param size Receives the bytes' count.
/// @param sync Receives the sync value.
/// @return 0, or E_FAIL.
QEL_SYS_API HRESULT ReadMessageData(char** className, char** data, int* size, int* sync);

/// Prepares a replay run (makes the replay command); only the first call
/// does something. Main thread only.
/// @return -1 when its first call finds no record controller, else 0.
QEL_SYS_API int BBRecordInits();
/// In a capture run, saves one backbone message through the record
/// controller; nothing otherwise. Main thread only.
/// @param className The message's class name, valid for the call.
/// @param data Its bytes, valid for the call.
/// @param size Their count.
/// @return 0.
QEL_SYS_API int BBRecordLogWait(char* className, char* data, int size);
/// The replay command's data pointer. Main thread only.
/// @param data Receives it; null outside a replay run. Null does nothing.
QEL_SYS_API void GetMessageData(char** data);
}
