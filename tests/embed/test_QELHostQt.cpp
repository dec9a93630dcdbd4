#include "QELHostQt.h"

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "EmbedTestSupport.h"
#include "QELApplication.h"
#include "QELDiagnostics.h"

namespace {

using embedtest::EmbedApplication;
using embedtest::Workload;
using testcommon::CountingMessage;

// The test's application, driven from Qt's loop on this thread.
class QtEmbedTest : public ::testing::Test {
 protected:
  QtEmbedTest() : _driver(std::make_unique<QELHostQtDriver>(_host.App())) {}
  ~QtEmbedTest() override { _driver.reset(); }

  // Runs QCoreApplication::exec until it is told to quit, or fails the
  // test after a long while.
  void Run() {
    bool timedOut = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      timedOut = true;
      QCoreApplication::exit(1);
    });
    watchdog.start(60000);
    QCoreApplication::exec();
    EXPECT_FALSE(timedOut) << "the loop did not quit";
  }
  static void Quit() { QCoreApplication::exit(0); }

  EmbedApplication _host;
  std::unique_ptr<QELHostQtDriver> _driver;
};

TEST_F(QtEmbedTest, RunsUnderTheDispatcherTheEnvironmentChose) {
  const char* name = QAbstractEventDispatcher::instance()->metaObject()->className();
  RecordProperty("dispatcher", name);
  const bool unix = std::getenv("QT_NO_GLIB") != nullptr;
  EXPECT_NE(std::strstr(name, unix ? "UNIX" : "Glib"), nullptr) << name;
}

// ---------------------------------------------------------------------------
// Both queues under QCoreApplication::exec.

struct WorkloadCase {
  const char* name;
  bool flipBusy;  // the run starts busy; a timer flips it every millisecond
};

class QtWorkloadTest : public QtEmbedTest, public ::testing::WithParamInterface<WorkloadCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, QtWorkloadTest,
                         ::testing::Values(WorkloadCase{"Steady", false},
                                           WorkloadCase{"BusyFlips", true}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_P(QtWorkloadTest, EveryMessageArrivesOnceOnTheMainThreadAndTheLastQuitsTheLoop) {
  Workload workload([] { Quit(); });
  QTimer flipper;
  int deferralsSeen = 0;  // flips that found deferred messages waiting
  QObject::connect(&flipper, &QTimer::timeout, [&] { _host.FlipBusyOnceDeferred(deferralsSeen); });
  if (GetParam().flipBusy) {
    _host.SetBusy(true);
    flipper.start(1);
  }
  workload.Start();
  Run();
  flipper.stop();
  workload.Join();
  workload.Expect(!GetParam().flipBusy);
  if (GetParam().flipBusy) {
    EXPECT_GT(deferralsSeen, 0) << "no message was deferred";
  }
}

// ---------------------------------------------------------------------------
// Sleeping and waking.

TEST_F(QtEmbedTest, WithNothingToDoTheLoopSleeps) {
  _host.App()->ProcessEvents(0);  // nothing left from the set-up
  int blocks = 0;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                   _driver.get(), [&] { ++blocks; });
  QTimer::singleShot(200, [] { Quit(); });
  Run();
  EXPECT_LT(blocks, 10) << "waits in 200 ms with nothing to do";
}

// Work made outside any turn (here a subscription from a timer) is seen
// when the dispatcher is about to block, which sets the driver's timer.
void QuitFromSubscription(QELCommand* command, int kind, void* /*data*/) {
  QELApplication::MainApplication()->RemoveSubscribe(kind, command);
  QCoreApplication::exit(0);
}

TEST_F(QtEmbedTest, SubscriptionMadeOutsideATurnIsCalledBack) {
  QELCommand* command = new QELCommand(nullptr, nullptr);
  QTimer::singleShot(1, [this, command] {
    EXPECT_EQ(_host.App()->Subscribe(QELApplication::EndOfTurn, command, nullptr,
                                     &QuitFromSubscription, nullptr),
              0);
  });
  Run();
  EXPECT_EQ(_host.App()->SubscriptionCount(), 0);
  QELCleaner::DeleteOnTransactionEnd(command);
}

int gArrived = 0;
void OnMessage(QELThrMessage* /*message*/) {
  ++gArrived;
  QCoreApplication::exit(0);
}

// A message deferred while busy waits on subscriptions only: only the
// backend timeout brings the turn that delivers it once the application is
// no longer busy.
TEST_F(QtEmbedTest, DeferredMessageIsDeliveredByTheRetestAlone) {
  gArrived = 0;
  QELCommand* subscriber = _host.DeferOne(&OnMessage);
  ASSERT_NE(subscriber, nullptr);
  QTimer::singleShot(20, [this] { _host.SetBusy(false); });
  Run();
  EXPECT_EQ(gArrived, 1);
  QELMTMQRemoveAll(subscriber);
}

// ---------------------------------------------------------------------------
// The driver destroyed by a callback of its own turn.

class QtDestroyedInsideTurnTest : public QtEmbedTest,
                                  public ::testing::WithParamInterface<embedtest::InsideCase> {};

INSTANTIATE_TEST_SUITE_P(Callbacks, QtDestroyedInsideTurnTest,
                         ::testing::ValuesIn(embedtest::kInsideCases),
                         [](const auto& c) { return std::string(c.param.name); });

// The turn that ran the callback finishes without reading the destroyed
// driver, and nothing of it runs a turn afterwards.
TEST_P(QtDestroyedInsideTurnTest, DriverDestroyedInsideItsOwnTurnIsNotReadAfterwards) {
  embedtest::EndInsideTurn inside(
      _host.App(), GetParam().where, [] { QCoreApplication::processEvents(); },
      [this] {
        _driver.reset();
        Quit();
      });
  Run();
  inside.ExpectEndedOnce();
  inside.ExpectNoMoreTurns();
}

// ---------------------------------------------------------------------------
// The end, in either order, with messages waiting.

class QtEndTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Orders, QtEndTest, ::testing::Values(false, true), [](const auto& c) {
  return std::string(c.param ? "ApplicationFirst" : "DriverFirst");
});

TEST_P(QtEndTest, EndsInEitherOrderWithMessagesWaiting) {
  const bool applicationFirst = GetParam();
  auto host = std::make_unique<EmbedApplication>();
  auto driver = std::make_unique<QELHostQtDriver>(host->App());
  gArrived = 0;
  QELCommand* subscriber =
      EmbedApplication::QueueWithWaiting([](QELThrMessage*) { ++gArrived; }, 1000);
  ASSERT_NE(subscriber, nullptr);
  QCoreApplication::processEvents();  // some may arrive, some wait
  if (applicationFirst) {
    QELMTMQRemoveAll(subscriber);  // ends with the application's last transaction
    host.reset();
    // The driver must leave the closed descriptor alone and run nothing.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    driver.reset();
  } else {
    driver.reset();
    QELMTMQRemoveAll(subscriber);
    host.reset();
  }
  EXPECT_EQ(CountingMessage::live.load(), 0);
}

// On request, the library's lines go to Qt's message handler.
QtMsgType gRoutedType;
std::string gRoutedLine;

TEST(QtDiagnosticsTest, RoutedLinesReachQtsMessageHandler) {
  const QtMessageHandler previous =
      qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        gRoutedType = type;
        gRoutedLine = text.toStdString();
      });
  QELHostQtRouteDiagnostics(true);
  QELDiagnosticLine(2, "to qWarning %d", 2);
  EXPECT_EQ(gRoutedType, QtWarningMsg);
  EXPECT_EQ(gRoutedLine, "to qWarning 2");
  QELDiagnosticLine(1, "to qInfo");
  EXPECT_EQ(gRoutedType, QtInfoMsg);
  EXPECT_EQ(gRoutedLine, "to qInfo");
  QELHostQtRouteDiagnostics(false);
  qInstallMessageHandler(previous);
  testing::internal::CaptureStderr();
  QELDiagnosticLine(2, "to the stream");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the stream\n");
}

}  // namespace

// Qt's loop needs its application object on the main thread, made before
// any test and kept until the last has run.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication qt(argc, argv);
  return RUN_ALL_TESTS();
}
