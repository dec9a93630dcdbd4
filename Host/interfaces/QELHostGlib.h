/// @file
/// The host's event loop run inside a GLib main context (libQELHostGlib.so).
#pragma once

#include <glib.h>

#include "QELHostExport.h"

class QELApplication;

extern "C" {
/// Attaches to `context` a source that runs `app`'s turns: it watches the
/// application's backend descriptor, wakes by its backend timeout, and each
/// dispatch is one `ProcessEvents(0)`. The source may recurse, so that a
/// loop nested in a callback (a modal dialog's) still delivers. The main
/// thread must be the one that iterates `context`. Main thread only.
/// @param app The main application.
/// @param context The context; null for the default context.
/// @return The source's id, or 0 when `app` is null or not the main
///         application, the call is not on the main thread, or the id is
///         taken by another attached source (of another context).
QEL_HOST_API unsigned int QELHostGlibAttach(QELApplication* app, GMainContext* context);
/// Destroys a source that `QELHostGlibAttach` gave; safe inside any callback,
/// the source's own turn included. Main thread only.
/// @param sourceId The id QELHostGlibAttach gave.
/// @return 0, or -1 when there is no such source.
QEL_HOST_API int QELHostGlibDetach(unsigned int sourceId);
/// Sends the library's and the host's diagnostic lines to g_log, in the log
/// domain "QELSysMainThreadMQ": those meant for standard error as warnings,
/// those meant for standard output as messages. It sets the process's
/// diagnostic handler (QELDiagnostics.h), replacing any other. Any thread.
/// @param route Non-zero routes them; 0 gives them back to their streams.
QEL_HOST_API void QELHostGlibRouteDiagnostics(int route);
}
