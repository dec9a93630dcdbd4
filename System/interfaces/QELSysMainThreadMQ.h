// The library's marker and version, and every exported header of the
// main-thread queue.
#pragma once

#include "QELMTMQAbonne.h"
#include "QELMainThreadFD.h"
#include "QELMainThreadMQDelay.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELSysMainThreadMQExport.h"
#include "QELSysMainThreadMQVersion.h"

// Gives 1: lets a loader check that this library is the one it found. Any
// thread.
extern "C" QEL_SYS_API int TORVANE_INTERNAL_QELSysMainThreadMQ();
