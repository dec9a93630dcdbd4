/// @file
/// Deferred delivery of main-thread queue messages while the application is busy.
#pragma once

#include "QELCommand.h"
#include "QELSysMainThreadMQExport.h"

/// Subscription callback of a deferred message: the first firing of the
/// record's two subscriptions hands the message back to its queue, the
/// second frees the record. The library subscribes it; a program has no
/// call to make. Main thread only.
/// @param command The subscription's command.
/// @param kind The subscription's kind.
/// @param record The deferral record, the library's.
extern "C" QEL_SYS_API void QELMainThreadMQDelayCB(QELCommand* command, int kind, void* record);
