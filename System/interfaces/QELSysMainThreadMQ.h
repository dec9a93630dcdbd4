/// @file
/// The library's marker and version, and every exported header of the
/// main-thread queue.
#pragma once

#include "QELMTMQAbonne.h"
#include "QELMainThreadFD.h"
#include "QELMainThreadMQDelay.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELSysMainThreadMQExport.h"
#include "QELSysMainThreadMQVersion.h"

/// Lets a loader check that this library is the one it found. Any thread.
/// @return 1.
extern "C" QEL_SYS_API int TORVANE_INTERNAL_QELSysMainThreadMQ();
