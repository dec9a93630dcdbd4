/// @file
/// Where the library's and the host's diagnostic lines go: standard output
/// and standard error, or a handler of the application's own.
#pragma once

#include "QELHostExport.h"

/// Receives one diagnostic line: `stream` is 1 for a line meant for standard
/// output, 2 for standard error; `line` is the line without its newline,
/// valid during the call; `data` is what was given with the handler.
typedef void (*QELDiagnosticHandler)(int stream, const char* line, void* data);

extern "C" {
/// Sends every line the library and the host would write to standard output
/// or standard error to `handler` instead, from whichever thread writes it.
/// Once it returns, the handler it replaced is no longer called,
/// but by the calling thread's own handler call when it is made from
/// inside one (which it must not be: the handler must not call this).
/// Lines written from inside the handler go to their streams. Any thread.
/// @param handler The handler; null gives the lines back to their streams,
///        byte for byte as without a handler.
/// @param data Given to each call of the handler.
QEL_HOST_API void QELSetDiagnosticHandler(QELDiagnosticHandler handler, void* data);

/// Writes one diagnostic line: to the handler when one is set, else to
/// standard output (1) or standard error (2) with its newline, in one
/// write, flushed. Any thread.
/// @param stream 1 for standard output, 2 for standard error.
/// @param format The line without its newline, formatted as printf does,
///        with the arguments that follow.
QEL_HOST_API void QELDiagnosticLine(int stream, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
}
