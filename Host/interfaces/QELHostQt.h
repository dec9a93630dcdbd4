/// @file
/// The host's event loop run inside Qt's (libQELHostQt.so).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "QELHostExport.h"

class QELApplication;

/// Runs `app`'s turns from the thread's Qt event dispatcher, GLib's or
/// Qt's own (QT_NO_GLIB=1): a socket notifier on the application's backend
/// descriptor and a single-shot timer set from its backend timeout each run
/// one `ProcessEvents(0)`. The timer is set again after each turn and
/// whenever the dispatcher is about to block, so that work made outside a
/// turn (a subscription, say) is seen too. Destroying the driver detaches
/// it, and is safe inside any callback of its own turn (a descriptor's, a
/// messenger job, a subscription, or a turn nested in one of them): that
/// turn finishes and nothing touches the destroyed driver after. Destroy it
/// before the application: one that outlives its application
/// runs nothing and stops watching at its next wake-up (until then Qt may
/// poll the closed descriptor, and say so once). Made, used and destroyed
/// on the main thread, which must run Qt's event loop (a QCoreApplication
/// made there): main thread only.
class QEL_HOST_API QELHostQtDriver : public QObject {
 public:
  /// Starts running `app`'s turns from Qt's event loop. Main thread only.
  /// @param app The main application, which must outlive the driver.
  /// @param parent The driver's Qt parent, which destroys it with itself;
  ///        null for none.
  explicit QELHostQtDriver(QELApplication* app, QObject* parent = nullptr);
  QELHostQtDriver(const QELHostQtDriver&) = delete;
  QELHostQtDriver& operator=(const QELHostQtDriver&) = delete;
  /// Detaches the driver: the application's turns no longer run from Qt.
  /// Main thread only.
  ~QELHostQtDriver() override;

 private:
  void Turn();
  void SetTimer();
  // The application, or null (and the driver stopped) once it has gone.
  QELApplication* Live();
  void Stop();

  QELApplication* _app;
  QSocketNotifier _notifier;
  QTimer _timer;
};

/// Sends the library's and the host's diagnostic lines to Qt's message
/// handler: those meant for standard error through qWarning, those meant for
/// standard output through qInfo. It sets the process's diagnostic handler
/// (QELDiagnostics.h), replacing any other. Any thread.
/// @param route True routes them; false gives them back to their streams.
QEL_HOST_API void QELHostQtRouteDiagnostics(bool route);
