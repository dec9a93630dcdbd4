// The thread-message state journal (ThrMsgRecord.xml) and its record
// command's entry points. A state is a named group of thread messages.
#pragma once

#include <cstdint>

#include "QELSysMainThreadMQExport.h"
#include "QELThrMessage.h"

// Every function here is main thread only, as is every journal operation.

// The journal's exit handler: closes the root element and the file. Run at
// the process's exit, by the main thread.
QEL_SYS_API int CloseThrMsgRoot(int unused);

extern "C" {
// Writes one state: the queue name (null is written as "(null)") and the
// count non-null messages of the array. Gives 0, or -1. Main thread only.
QEL_SYS_API int WriteThrMsgState(const char* queueName, QELThrMessage** messages,
                                 std::int32_t count);
// Reads the next state: the queue name into `queueName` (186 bytes always
// suffice; null drops it), a new null-terminated malloc array of rebuilt
// messages (the caller frees it and releases each) and the count. Gives 0,
// or -1. An inactive journal gives 0 and touches nothing. Main thread only.
QEL_SYS_API int ReadThrMsgState(char* queueName, QELThrMessage*** messages, std::int32_t* count);

// Prepares a replay run (makes the record command). Gives -1 when its first
// call finds no record controller, else 0.
QEL_SYS_API int ThrMsgRecordInits();
// In a capture run, saves one message as a state of the queue. Gives 0.
QEL_SYS_API int ThrMsgRecordLogWait(QELThrMessage* message, const char* queueName);
// In a capture run, saves `count` messages as one state. Gives -1 for a
// null array, else 0.
QEL_SYS_API int ThrMsgRecordMultipleLogWait(QELThrMessage** messages, std::int32_t count,
                                            const char* queueName);
}
