// The driver that runs the host's turns from Qt's event dispatcher.
#include "QELHostQt.h"

#include <QAbstractEventDispatcher>
#include <QPointer>

#include "QELApplication.h"
#include "QELDiagnostics.h"

QELHostQtDriver::QELHostQtDriver(QELApplication* app, QObject* parent)
    : QObject(parent), _app(app), _notifier(QSocketNotifier::Read) {
  if (app && app == QELApplication::MainApplication() && app->BackendDescriptor() >= 0) {
    _notifier.setSocket(app->BackendDescriptor());
    _notifier.setEnabled(true);
  } else {
    _app = nullptr;
  }
  _timer.setSingleShot(true);
  _timer.setTimerType(Qt::PreciseTimer);  // the timeout is a bound, a few milliseconds
  connect(&_notifier, &QSocketNotifier::activated, this, &QELHostQtDriver::Turn);
  connect(&_timer, &QTimer::timeout, this, &QELHostQtDriver::Turn);
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance())
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &QELHostQtDriver::SetTimer);
  SetTimer();
}

QELHostQtDriver::~QELHostQtDriver() {
  _notifier.setEnabled(false);
}

QELApplication* QELHostQtDriver::Live() {
  // An application that has gone leaves its descriptor closed (and its
  // number free for reuse): stop watching it before the dispatcher polls.
  // Another application at the same address has another descriptor.
  if (_app && (QELApplication::MainApplication() != _app ||
               _app->BackendDescriptor() != _notifier.socket()))
    Stop();
  return _app;
}

void QELHostQtDriver::Stop() {
  _app = nullptr;
  _notifier.setEnabled(false);
  _timer.stop();
}

void QELHostQtDriver::Turn() {
  QELApplication* app = Live();
  if (!app) return;
  // A callback of the turn may destroy the driver, which clears `self`:
  // the turn then ends without touching it.
  const QPointer<QELHostQtDriver> self(this);
  const int ran = app->ProcessEvents(0);
  if (!self) return;
  // A failed wait would fail again on every turn: the driver stops.
  if (ran < 0) {
    Stop();
    return;
  }
  SetTimer();
}

void QELHostQtDriver::SetTimer() {
  QELApplication* app = Live();
  if (!app) return;
  const int timeout = app->BackendTimeout();
  if (timeout < 0)
    _timer.stop();
  else if (!_timer.isActive() || _timer.remainingTime() > timeout)
    _timer.start(timeout);
}

namespace {

void ToQt(int stream, const char* line, void* /*unused*/) {
  if (stream == 1)
    qInfo("%s", line);
  else
    qWarning("%s", line);
}

}  // namespace

void QELHostQtRouteDiagnostics(bool route) {
  QELSetDiagnosticHandler(route ? ToQt : nullptr, nullptr);
}
