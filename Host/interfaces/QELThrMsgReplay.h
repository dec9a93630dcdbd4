/// @file
/// Replay of thread-message states: the threading library's side of the
/// thread-message record command.
#pragma once

#include "QELCommand.h"
#include "QELHostExport.h"

/// Reads the next state of the thread-message journal (through the
/// main-thread library's ReadThrMsgState, found at run time by name) and
/// puts its messages, in order, into the queue listed under the state's
/// name. A state that lacks only its "</STATE>" line, the last one of a
/// journal that was cut, is replayed like any other: all its messages were
/// read. A program may call it itself, once per state, in a replay run
/// (QELRECORDREPLAY and QELThrMsgRecord set). Main thread only.
/// @param command Not used (the record command that calls it).
/// @param notification Not used.
/// @param marshal Not used.
/// @return 0, or -1 when there is no next state (the journal's reader
///         writes a line when it finds something else there) or no queue
///         of that name, which one line says.
extern "C" QEL_HOST_API int ThrMsgReplayWait(QELCommand* command, QELNotification* notification,
                                             QELMarshal& marshal);
