// The communication library (libQELSysCommunication.so): its replay entry
// reads the next backbone message of the journal and hands it to the
// program's backbone receiver. Loaded by name.
#pragma once

#include "QELHostExport.h"

extern "C" {
// Receives one backbone message; the bytes are valid for the call only.
typedef void (*QELBackBoneReceiver)(const char* className, const char* data, int size, int sync,
                                    void* context);

// Sets the program's receiver (null removes it). Main thread only.
QEL_HOST_API void QELSysCommunicationSetReceiver(QELBackBoneReceiver receiver, void* context);

// Replay entry: reads the next message of BBRecord.xml through the
// main-thread library's ReadMessageData and hands it to the receiver.
// Gives S_OK, or E_FAIL when the journal has no next message. Main thread only.
QEL_HOST_API HRESULT EventFromBBRecord();
}
