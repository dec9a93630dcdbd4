#include "QELHostGlib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "EmbedTestSupport.h"
#include "QELApplication.h"
#include "QELDiagnostics.h"

namespace {

using embedtest::EmbedApplication;
using embedtest::Workload;
using testcommon::CountingMessage;

// Iterations of the contexts under test: each polls once.
std::atomic<int> gPolls{0};
gint CountingPoll(GPollFD* fds, guint count, gint timeout) {
  gPolls.fetch_add(1);
  return g_poll(fds, count, timeout);
}

// Calls `function` from `context` after `ms` milliseconds, once.
void After(GMainContext* context, guint ms, std::function<void()> function) {
  GSource* source = g_timeout_source_new(ms);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(function)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

// A context of the test's own, with its loop, its polls counted, and the
// host's source attached.
class GlibEmbedTest : public ::testing::Test {
 protected:
  GlibEmbedTest() : _context(g_main_context_new()), _loop(g_main_loop_new(_context, FALSE)) {
    g_main_context_set_poll_func(_context, CountingPoll);
    _source = QELHostGlibAttach(_host.App(), _context);
    EXPECT_NE(_source, 0u);
  }
  ~GlibEmbedTest() override {
    if (_source) {
      EXPECT_EQ(QELHostGlibDetach(_source), 0);
    }
    g_main_loop_unref(_loop);
    if (_context) g_main_context_unref(_context);
  }

  // Runs the loop until it quits, or fails the test after a long while.
  void Run() {
    bool timedOut = false;
    GSource* watchdog = g_timeout_source_new_seconds(60);
    g_source_set_callback(
        watchdog,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GlibEmbedTest*>(data);
          self->_timedOut = true;
          g_main_loop_quit(self->_loop);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(watchdog, _context);
    _timedOut = false;
    g_main_loop_run(_loop);
    timedOut = _timedOut;
    g_source_destroy(watchdog);
    g_source_unref(watchdog);
    EXPECT_FALSE(timedOut) << "the loop did not quit";
  }
  void Quit() { g_main_loop_quit(_loop); }

  EmbedApplication _host;
  GMainContext* _context;
  GMainLoop* _loop;
  unsigned int _source = 0;
  bool _timedOut = false;
};

// ---------------------------------------------------------------------------
// Both queues under g_main_loop_run.

struct WorkloadCase {
  const char* name;
  bool flipBusy;  // the run starts busy; a timer of the context flips it every millisecond
};

class GlibWorkloadTest : public GlibEmbedTest, public ::testing::WithParamInterface<WorkloadCase> {
 protected:
  // A timer's callback: flips the busy count once messages were deferred.
  static gboolean Flip(gpointer data) {
    auto* self = static_cast<GlibWorkloadTest*>(data);
    self->_host.FlipBusyOnceDeferred(self->_deferralsSeen);
    return G_SOURCE_CONTINUE;
  }
  int _deferralsSeen = 0;  // flips that found deferred messages waiting
};

INSTANTIATE_TEST_SUITE_P(Cases, GlibWorkloadTest,
                         ::testing::Values(WorkloadCase{"Steady", false},
                                           WorkloadCase{"BusyFlips", true}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_P(GlibWorkloadTest, EveryMessageArrivesOnceOnTheMainThreadAndTheLastQuitsTheLoop) {
  Workload workload([this] { Quit(); });
  GSource* flipper = nullptr;
  if (GetParam().flipBusy) {
    _host.SetBusy(true);
    flipper = g_timeout_source_new(1);
    g_source_set_callback(flipper, &GlibWorkloadTest::Flip, this, nullptr);
    g_source_attach(flipper, _context);
  }
  workload.Start();
  Run();
  if (flipper) {
    g_source_destroy(flipper);
    g_source_unref(flipper);
  }
  workload.Join();
  workload.Expect(!GetParam().flipBusy);
  if (GetParam().flipBusy) {
    EXPECT_GT(_deferralsSeen, 0) << "no message was deferred";
  }
}

// ---------------------------------------------------------------------------
// A loop nested in a delivery, as a modal dialog's.

int gNestedArrived = 0;
std::function<void()> gOnNested;
void OnNestedMessage(QELThrMessage* /*message*/) {
  ++gNestedArrived;
  if (gOnNested) gOnNested();
}

TEST_F(GlibEmbedTest, NestedIterationInsideADeliveryDeliversWhatArrivesMeanwhile) {
  constexpr int kLater = 100;
  gNestedArrived = 0;
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(&OnNestedMessage, &subscriber);
  ASSERT_NE(queue, nullptr);
  std::mutex mutex;
  std::condition_variable wake;
  bool putTheRest = false;
  std::thread worker([&] {
    auto put = [queue](int id) {
      QELThrMessage* message = new CountingMessage(id);
      EXPECT_EQ(queue->PutMsg(message), 0);
      message->Release();
    };
    put(0);
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return putTheRest; });
    for (int i = 1; i <= kLater; ++i) put(i);
  });
  int arrivedInside = -1;
  gOnNested = [&] {
    if (gNestedArrived != 1) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      putTheRest = true;
    }
    wake.notify_one();
    // The dialog's loop: blocking iterations of the same context.
    for (int i = 0; i < 100000 && gNestedArrived < kLater + 1; ++i)
      g_main_context_iteration(_context, TRUE);
    arrivedInside = gNestedArrived;
    Quit();
  };
  Run();
  worker.join();
  gOnNested = nullptr;
  EXPECT_EQ(arrivedInside, kLater + 1) << "messages delivered inside the nested loop";
  EXPECT_EQ(gNestedArrived, kLater + 1);
  QELMTMQRemoveAll(subscriber);
}

// ---------------------------------------------------------------------------
// Sleeping and waking.

TEST_F(GlibEmbedTest, WithNothingToDoTheLoopSleeps) {
  After(_context, 200, [this] { Quit(); });
  _host.App()->ProcessEvents(0);  // nothing left from the set-up
  gPolls = 0;
  Run();
  EXPECT_LT(gPolls.load(), 10) << "iterations in 200 ms with nothing to do";
}

// A message deferred while busy waits on subscriptions only: nothing makes
// the descriptor readable, so only the backend timeout brings the turn that
// delivers it once the application is no longer busy.
TEST_F(GlibEmbedTest, DeferredMessageIsDeliveredByTheRetestAlone) {
  gNestedArrived = 0;
  QELCommand* subscriber = _host.DeferOne(&OnNestedMessage);
  ASSERT_NE(subscriber, nullptr);
  gOnNested = [this] { Quit(); };
  // The first turn defers the message; the busy period ends from a timer
  // of the context.
  After(_context, 20, [this] { _host.SetBusy(false); });
  Run();
  gOnNested = nullptr;
  EXPECT_EQ(gNestedArrived, 1);
  QELMTMQRemoveAll(subscriber);
}

// Work made outside any turn (here a subscription from another source's
// callback) is seen by the next prepare, which gives its bound.
void QuitFromSubscription(QELCommand* command, int kind, void* data) {
  QELApplication::MainApplication()->RemoveSubscribe(kind, command);
  g_main_loop_quit(static_cast<GMainLoop*>(data));
}

TEST_F(GlibEmbedTest, SubscriptionMadeOutsideATurnIsCalledBack) {
  QELCommand* command = new QELCommand(nullptr, nullptr);
  After(_context, 1, [this, command] {
    EXPECT_EQ(_host.App()->Subscribe(QELApplication::EndOfTurn, command, _loop,
                                     &QuitFromSubscription, nullptr),
              0);
  });
  Run();
  EXPECT_EQ(_host.App()->SubscriptionCount(), 0);
  QELCleaner::DeleteOnTransactionEnd(command);
}

// Detached from inside a delivery, the source finishes that turn and runs
// no more; what is left waits for the application's own turns.
TEST_F(GlibEmbedTest, DetachInsideADeliveryEndsTheSourceAfterThatTurn) {
  gNestedArrived = 0;
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(&OnNestedMessage, &subscriber);
  ASSERT_NE(queue, nullptr);
  gOnNested = [this] {
    if (gNestedArrived != 1) return;
    EXPECT_EQ(QELHostGlibDetach(_source), 0);
    _source = 0;
    Quit();
  };
  QELThrMessage* first = new CountingMessage(0);
  ASSERT_EQ(queue->PutMsg(first), 0);
  first->Release();
  Run();
  gOnNested = nullptr;
  QELThrMessage* second = new CountingMessage(1);
  ASSERT_EQ(queue->PutMsg(second), 0);
  second->Release();
  for (int i = 0; i < 3; ++i) g_main_context_iteration(_context, FALSE);
  EXPECT_EQ(gNestedArrived, 1) << "a detached source ran a turn";
  _host.App()->ProcessEvents(0);
  EXPECT_EQ(gNestedArrived, 2);
  QELMTMQRemoveAll(subscriber);
}

// Detached from inside any callback of its own turn, the source finishes
// that turn and runs no more.
class GlibDetachInsideTurnTest : public GlibEmbedTest,
                                 public ::testing::WithParamInterface<embedtest::InsideCase> {};

INSTANTIATE_TEST_SUITE_P(Callbacks, GlibDetachInsideTurnTest,
                         ::testing::ValuesIn(embedtest::kInsideCases),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_P(GlibDetachInsideTurnTest, DetachInsideItsOwnTurnEndsTheSourceAfterThatTurn) {
  embedtest::EndInsideTurn inside(
      _host.App(), GetParam().where, [this] { g_main_context_iteration(_context, FALSE); },
      [this] {
        EXPECT_EQ(QELHostGlibDetach(_source), 0);
        _source = 0;
        Quit();
      });
  Run();
  inside.ExpectEndedOnce();
  inside.ExpectNoMoreTurns();
}

TEST(GlibAttachTest, AttachesToTheDefaultContextWithoutOneAndDetachesOnce) {
  EmbedApplication host;
  const unsigned int id = QELHostGlibAttach(host.App(), nullptr);
  ASSERT_NE(id, 0u);
  EXPECT_NE(g_main_context_find_source_by_id(g_main_context_default(), id), nullptr);
  EXPECT_EQ(QELHostGlibDetach(id), 0);
  EXPECT_EQ(g_main_context_find_source_by_id(g_main_context_default(), id), nullptr);
  EXPECT_EQ(QELHostGlibDetach(id), -1);
  EXPECT_EQ(QELHostGlibDetach(0), -1);
  EXPECT_EQ(QELHostGlibAttach(nullptr, nullptr), 0u);
}

// ---------------------------------------------------------------------------
// The end, in every order, with messages waiting.

enum class Step { kDetach, kContext, kApplication };

struct EndCase {
  const char* name;
  std::vector<Step> steps;
};

class GlibEndTest : public ::testing::TestWithParam<EndCase> {};

INSTANTIATE_TEST_SUITE_P(
    Orders, GlibEndTest,
    ::testing::Values(
        EndCase{"DetachContextApplication", {Step::kDetach, Step::kContext, Step::kApplication}},
        EndCase{"DetachApplicationContext", {Step::kDetach, Step::kApplication, Step::kContext}},
        EndCase{"ContextDetachApplication", {Step::kContext, Step::kDetach, Step::kApplication}},
        EndCase{"ContextApplicationDetach", {Step::kContext, Step::kApplication, Step::kDetach}},
        EndCase{"ApplicationDetachContext", {Step::kApplication, Step::kDetach, Step::kContext}},
        EndCase{"ApplicationContextDetach", {Step::kApplication, Step::kContext, Step::kDetach}}),
    [](const auto& c) { return std::string(c.param.name); });

TEST_P(GlibEndTest, EndsInAnyOrderWithMessagesWaiting) {
  auto host = std::make_unique<EmbedApplication>();
  GMainContext* context = g_main_context_new();
  const unsigned int id = QELHostGlibAttach(host->App(), context);
  ASSERT_NE(id, 0u);
  QELCommand* subscriber = EmbedApplication::QueueWithWaiting(&OnNestedMessage, 1000);
  ASSERT_NE(subscriber, nullptr);
  gNestedArrived = 0;
  g_main_context_iteration(context, FALSE);  // some may arrive, some wait
  bool contextGone = false;
  for (Step step : GetParam().steps) {
    switch (step) {
      case Step::kDetach:
        EXPECT_EQ(QELHostGlibDetach(id), 0);
        break;
      case Step::kContext:
        g_main_context_unref(context);
        contextGone = true;
        break;
      case Step::kApplication:
        // The subscription ends with its application's last transaction.
        QELMTMQRemoveAll(subscriber);
        host.reset();
        // The source, if still attached, must leave the closed descriptor
        // alone and run nothing.
        if (!contextGone)
          for (int i = 0; i < 3; ++i) g_main_context_iteration(context, FALSE);
        break;
    }
  }
  EXPECT_EQ(QELHostGlibDetach(id), -1);
  EXPECT_EQ(CountingMessage::live.load(), 0);
}

// On request, the library's lines go to g_log, in the library's domain.
TEST(GlibDiagnosticsTest, RoutedLinesReachGLogInTheLibrarysDomain) {
  struct Seen {
    GLogLevelFlags level;
    std::string line;
  } seen{};
  const guint handler = g_log_set_handler(
      "QELSysMainThreadMQ", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK),
      [](const gchar*, GLogLevelFlags level, const gchar* message, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        s->level = static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK);
        s->line = message;
      },
      &seen);
  QELHostGlibRouteDiagnostics(1);
  QELDiagnosticLine(2, "to a warning %d", 2);
  EXPECT_EQ(seen.level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ(seen.line, "to a warning 2");
  QELDiagnosticLine(1, "to a message");
  EXPECT_EQ(seen.level, G_LOG_LEVEL_MESSAGE);
  EXPECT_EQ(seen.line, "to a message");
  QELHostGlibRouteDiagnostics(0);
  g_log_remove_handler("QELSysMainThreadMQ", handler);
  testing::internal::CaptureStderr();
  QELDiagnosticLine(2, "to the stream");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to the stream\n");
}

}  // namespace
