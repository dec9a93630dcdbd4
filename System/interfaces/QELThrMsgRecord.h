/// @file
/// The thread-message state journal (ThrMsgRecord.xml) and its record
/// command's entry points. A state is a named group of thread messages. The
/// journal is active only with QELThrMsgRecord set in the environment, and
/// QELRECORDCAPTURE or QELRECORDREPLAY naming its directory.
#pragma once

#include <cstdint>

#include "QELSysMainThreadMQExport.h"
#include "QELThrMessage.h"

// Every function here is main thread only, as is every journal operation.

/// The journal's exit handler: closes the root element and the file. Run at
/// the process's exit, by the thread that calls exit (the main thread as it
/// returns from main, as a rule): no other thread may be using the journals
/// then. A program has no call to make.
/// @param unused Not used.
/// @return 0.
QEL_SYS_API int CloseThrMsgRoot(int unused);

extern "C" {
/// Writes one state, in a capture run; nothing otherwise. Needs no record
/// controller. Main thread only.
/// @param queueName The state's name, the queue a replay puts it into;
///        null is written as "(null)".
/// @param messages The messages (the caller keeps their references).
/// @param count How many of the array's messages; a null one among them is
///        counted but not written.
/// @return 0, or -1 for no message, or when one cannot stream itself
///         (with a line on standard error).
QEL_SYS_API int WriteThrMsgState(const char* queueName, QELThrMessage** messages,
                                 std::int32_t count);
/// Reads the next state, in a replay run. An inactive journal gives 0 and
/// touches nothing. Main thread only.
/// @param queueName Receives the state's name (186 bytes always suffice);
///        null drops it.
/// @param messages Receives a new null-terminated malloc array of the
///        messages, each rebuilt by its class's factory or as a
///        QELThrGenericMessage; the caller releases each and frees the
///        array (QELReleaseMessages). Untouched when the read fails.
/// @param count Receives how many.
/// @return 0, or -1 when there is no next state (the reader writes a line
///         on standard error, "ThrMsgRecord error : ...", about what it
///         found instead).
QEL_SYS_API int ReadThrMsgState(char* queueName, QELThrMessage*** messages, std::int32_t* count);

/// Prepares a replay run (makes the record command); only the first call
/// does something. Main thread only.
/// @return -1 when its first call finds no record controller, else 0.
QEL_SYS_API int ThrMsgRecordInits();
/// In a capture run (a capture controller installed, QELRecord), saves one
/// message as a state of the queue; nothing otherwise. Main thread only.
/// @param message The message (the caller keeps its reference).
/// @param queueName The state's name, the queue a replay puts it into.
/// @return 0.
QEL_SYS_API int ThrMsgRecordLogWait(QELThrMessage* message, const char* queueName);
/// In a capture run, saves `count` messages as one state; nothing
/// otherwise. Main thread only.
/// @param messages The messages (the caller keeps their references).
/// @param count How many.
/// @param queueName The state's name.
/// @return -1 for a null array, else 0.
QEL_SYS_API int ThrMsgRecordMultipleLogWait(QELThrMessage** messages, std::int32_t count,
                                            const char* queueName);
}
