// Qt 6: QCoreApplication::postEvent of a heap event to an object of the main
// thread, QMetaObject::invokeMethod of a lambda owning the heap message,
// queued to such an object, and a QSocketNotifier watching the eventfd of an
// EventfdQueue.
// Each row names the main thread's event dispatcher: "glib" by default,
// "unix" when QT_NO_GLIB=1 was set before QCoreApplication was made (a run
// of its own). With the host's Qt adapter, the library's rows with a
// QEventLoop turning (under the default dispatcher only), and that loop for
// the fairness case (under either).
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <QtGlobal>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "BenchHarness.h"
#include "EventfdQueue.h"
#if defined(QEL_BENCH_HAVE_HOST_QT)
#include "QELHostQt.h"
#endif

namespace qelbench {

namespace {

QCoreApplication* gQtApp = nullptr;

// Quits `loop`, a QEventLoop of the main thread, from a queued call, so
// that a quit asked before exec is not lost when it starts. Any thread.
void QuitSoon(QEventLoop* loop) {
  QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
}

const QEvent::Type kStampedEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class StampedEvent : public QEvent {
 public:
  StampedEvent(std::uint64_t idValue, std::int64_t stampValue)
      : QEvent(kStampedEvent), id(idValue), stamp(stampValue) {}
  std::uint64_t id;
  std::int64_t stamp;
};

class Receiver : public QObject {
 public:
  Receiver(Sink* sink, QEventLoop* loop) : _sink(sink), _loop(loop) {}
  bool event(QEvent* e) override {
    if (e->type() != kStampedEvent) return QObject::event(e);
    const auto* stamped = static_cast<StampedEvent*>(e);
    if (_sink->Deliver(stamped->id, stamped->stamp)) _loop->quit();
    return true;
  }

 private:
  Sink* _sink;
  QEventLoop* _loop;
};

class QtPostEventPeer : public Peer {
 public:
  explicit QtPostEventPeer(Sink* sink) : Peer(sink), _receiver(sink, &_loop) {}
  ~QtPostEventPeer() override { QCoreApplication::removePostedEvents(&_receiver); }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    QCoreApplication::postEvent(&_receiver, new StampedEvent(id, stamp));
  }
  void Run() override { _loop.exec(); }
  void Stop() override { QuitSoon(&_loop); }

 private:
  QEventLoop _loop;
  Receiver _receiver;
};

// Qt's way to run a lambda on another thread's loop: a queued call to an
// object that lives there, the lambda owning the message as asio_post's does.
class QtInvokeMethodPeer : public Peer {
 public:
  explicit QtInvokeMethodPeer(Sink* sink) : Peer(sink) {}
  ~QtInvokeMethodPeer() override { QCoreApplication::removePostedEvents(&_context); }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    QMetaObject::invokeMethod(
        &_context,
        [this, m = std::make_unique<Msg>(Msg{stamp, id})] {
          if (_sink->Deliver(m->id, m->stamp)) _loop.quit();
        },
        Qt::QueuedConnection);
  }
  void Run() override { _loop.exec(); }
  void Stop() override { QuitSoon(&_loop); }

 private:
  QEventLoop _loop;
  QObject _context;  // of the main thread, where the calls run
};

class QtSocketNotifierPeer : public Peer {
 public:
  explicit QtSocketNotifierPeer(Sink* sink)
      : Peer(sink), _notifier(_queue.Fd(), QSocketNotifier::Read) {
    QObject::connect(&_notifier, &QSocketNotifier::activated, [this] {
      const bool stop = _queue.Drain([this](Msg* m) {
        const bool last = _sink->Deliver(m->id, m->stamp);
        delete m;
        return last;
      });
      if (stop) _loop.quit();
    });
  }
  ~QtSocketNotifierPeer() override { _notifier.setEnabled(false); }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    _queue.Put(new Msg{stamp, id});
  }
  void Run() override { _loop.exec(); }
  void Stop() override { _queue.Stop(); }

 private:
  EventfdQueue _queue;
  QEventLoop _loop;
  QSocketNotifier _notifier;
};

#if defined(QEL_BENCH_HAVE_HOST_QT)
// The application's turns run by the host's driver from a QEventLoop.
class QtHostLoop : public HostLoop {
 public:
  QtHostLoop() : _driver(QelApplication()) {}
  void Run() override { _loop.exec(); }
  void Quit() override { _loop.quit(); }
  void Stop() override { QuitSoon(&_loop); }
  // A precise single-shot QTimer started again from each firing, as GLib's
  // and libuv's repeating timers are set again (a repeating QTimer keeps
  // its first schedule while it is less than a period late).
  void StartTimer(int periodMs, std::function<void()> tick) override {
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setSingleShot(true);
    _timer.setInterval(periodMs);
    QObject::connect(&_timer, &QTimer::timeout, [this, tick = std::move(tick)] {
      _timer.start();
      tick();
    });
    _timer.start();
  }

 private:
  QEventLoop _loop;
  QELHostQtDriver _driver;
  QTimer _timer;  // the fairness case's
};
#endif

std::string DispatcherName() {
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  const char* name = dispatcher ? dispatcher->metaObject()->className() : "";
  if (std::strstr(name, "Glib")) return "glib";
  if (std::strstr(name, "UNIX") || std::strstr(name, "Unix")) return "unix";
  return name;
}

}  // namespace

void QtProcessInit(int* argc, char** argv) {
  gQtApp = new QCoreApplication(*argc, argv);
  AddContext("qt", std::string(qVersion()) + ", dispatcher " +
                       QAbstractEventDispatcher::instance()->metaObject()->className());
}

void QtProcessEnd() {
  delete gQtApp;
  gQtApp = nullptr;
}

void AddQtPeers(std::vector<PeerInfo>& peers) {
  const std::string dispatcher = DispatcherName();
  peers.push_back(
      {"qt_postEvent_" + dispatcher, PeerKind::kOnePerDispatch,
       "QCoreApplication::postEvent to a main-thread QObject (" + dispatcher + " dispatcher)",
       [](Sink* s) { return std::make_unique<QtPostEventPeer>(s); }});
  peers.push_back(
      {"qt_invokeMethod_" + dispatcher, PeerKind::kOnePerDispatch,
       "QMetaObject::invokeMethod(main-thread QObject, lambda, Qt::QueuedConnection) (" +
           dispatcher + " dispatcher)",
       [](Sink* s) { return std::make_unique<QtInvokeMethodPeer>(s); }});
  peers.push_back(
      {"qt_socketnotifier_eventfd_" + dispatcher, PeerKind::kDescriptor,
       "QSocketNotifier on the eventfd of a mutex+vector queue (" + dispatcher + " dispatcher)",
       [](Sink* s) { return std::make_unique<QtSocketNotifierPeer>(s); }});
#if defined(QEL_BENCH_HAVE_HOST_QT)
  // Named without the dispatcher: the QT_NO_GLIB=1 runs take only qt_ rows.
  if (dispatcher == "glib")
    AddQelHostedPeers(peers, "in_qt", "QEventLoop::exec (QELHostQtDriver, glib dispatcher)",
                      [] { return std::make_unique<QtHostLoop>(); });
  AddFairnessLoop("qt_" + dispatcher,
                  "QEventLoop::exec (QELHostQtDriver, " + dispatcher +
                      " dispatcher), its timer a precise QTimer",
                  [] { return std::make_unique<QtHostLoop>(); });
#endif
}

}  // namespace qelbench
