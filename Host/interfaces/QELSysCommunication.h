/// @file
/// The communication library (libQELSysCommunication.so): its replay entry
/// reads the next backbone message of the journal and hands it to the
/// program's backbone receiver. Loaded by name.
#pragma once

#include "QELHostExport.h"

extern "C" {
/// Receives one backbone message: its class name, its bytes and their
/// size, its sync value and the receiver's context. The name and bytes are
/// valid for the call only.
typedef void (*QELBackBoneReceiver)(const char* className, const char* data, int size, int sync,
                                    void* context);

/// Sets the program's receiver. Main thread only.
/// @param receiver The receiver; null removes it.
/// @param context Given to each call of the receiver.
QEL_HOST_API void QELSysCommunicationSetReceiver(QELBackBoneReceiver receiver, void* context);

/// Replay entry: reads the next message of BBRecord.xml through the
/// main-thread library's ReadMessageData and hands it to the receiver.
/// Main thread only.
/// @return S_OK, or E_FAIL when the journal has no next message.
QEL_HOST_API HRESULT EventFromBBRecord();
}
