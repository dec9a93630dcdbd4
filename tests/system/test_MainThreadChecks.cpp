// Tests of the main-thread check: an operation of the host or the library
// that is for the main thread only, called from another thread, names
// itself and the rule on standard error and aborts the process.
#include "QELThreads.h"

#include <gtest/gtest.h>

#include <thread>

#include "QELApplication.h"
#include "QELBBRecordCmd.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadFD.h"
#include "QELMainThreadMessageQueue.h"
#include "QELThrMsgRecord.h"
#include "SystemTestSupport.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace {

// What a main-thread-only operation needs: the main application and a
// main-thread queue, both made on the main thread.
struct Scene {
  QELApplication* app;
  QELMainThreadMessageQueue* queue;
  QELCommand* sender;  // the queue's
};

struct CheckedCase {
  const char* name;
  const char* operation;  // as the line on standard error names it
  void (*call)(Scene& scene);
};

const CheckedCase kCases[] = {
    {"ProcessEvents", "QELApplication::ProcessEvents", [](Scene& s) { s.app->ProcessEvents(0); }},
    {"Subscribe", "QELApplication::Subscribe",
     [](Scene& s) {
       s.app->Subscribe(
           QELApplication::Idle, nullptr, nullptr, [](QELCommand*, int, void*) {}, nullptr);
     }},
    {"ReactFromMainLoop", "QELThrMessageQueue::ReactFromMainLoop",
     [](Scene& s) { s.queue->ReactFromMainLoop(); }},
    {"SendNotification", "QELCommand::SendNotification",
     [](Scene& s) { s.sender->SendNotification(nullptr, nullptr); }},
    {"MessageHandler", "QELMainThreadMessageQueue::MessageHandler",
     [](Scene& s) { s.queue->MessageHandler(QELThrMessage_var()); }},
    {"MainThreadAddFD", "MainThreadAddFD",
     [](Scene& s) { MainThreadAddFD(s.queue, s.queue->GetPort(), 1); }},
    {"MainThreadRemFD", "MainThreadRemFD",
     [](Scene& s) { MainThreadRemFD(s.queue, s.queue->GetPort()); }},
    {"QELMTMQAbonne", "QELMTMQAbonne", [](Scene&) { QELMTMQAbonne(nullptr, nullptr); }},
    {"TypedQueueCounters", "ZYNSysMainThreadMsgQGetCounters",
     [](Scene&) {
       ZYNSysMainThreadMsgQCounters counters{};
       ZYNSysMainThreadMsgQGetCounters(&counters);
     }},
    {"BackboneJournal", "BBRecord.xml",
     [](Scene&) {
       char name[] = "Checked";
       char data[] = "x";
       SaveMessageData(name, data, 1, 0);
     }},
    {"ThreadMessageJournal", "ThrMsgRecord.xml",
     [](Scene&) {
       QELThrMessage* none[] = {nullptr, nullptr, nullptr};  // counted, not written
       WriteThrMsgState("Checked", none, 2);
     }},
};

std::string RuleLine(const char* operation) {
  return std::string("^") + operation + " called from thread [0-9]+: main thread only\n";
}

class MainThreadCheckTest : public testing::TestWithParam<CheckedCase> {
 protected:
  void SetUp() override {
#if !defined(QEL_CHECK_THREAD_RULES)
    GTEST_SKIP() << "built without QEL_CHECK_THREAD_RULES: the checks are compiled out";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    _scene.app = new QELApplication("main-thread-checks");
    _scene.queue = new QELMainThreadMessageQueue(nullptr);
    _scene.sender = _scene.queue->GetSender();
  }
  void TearDown() override {
    if (_scene.app) systest::EndQueueTest(_scene.app, _scene.queue, nullptr);
  }

  Scene _scene{nullptr, nullptr, nullptr};
};

INSTANTIATE_TEST_SUITE_P(Operations, MainThreadCheckTest, testing::ValuesIn(kCases),
                         systest::CaseName());

TEST_P(MainThreadCheckTest, FromAWorkerAbortsNamingTheOperationAndTheRule) {
  const CheckedCase& c = GetParam();
  EXPECT_DEATH(std::thread([this, &c] { c.call(_scene); }).join(), RuleLine(c.operation));
}

// The main thread is the one that made the main application, not the
// process's first thread: an embedding loop may run on a thread of its own.
TEST(MainThreadCheck, FollowsTheThreadThatMadeTheApplication) {
#if !defined(QEL_CHECK_THREAD_RULES)
  GTEST_SKIP() << "built without QEL_CHECK_THREAD_RULES: the checks are compiled out";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QELApplication* app = nullptr;
        std::thread([&app] {
          app = new QELApplication("made-on-a-worker");
          app->ProcessEvents(0);
        }).join();
        app->ProcessEvents(0);
      },
      RuleLine("QELApplication::ProcessEvents"));
}

// One consumer at a time: a second thread that drains a queue while the
// first one still does ends the process with a line naming both.
TEST(ConsumerCheck, ASecondThreadDrainingAtOnceAbortsNamingBoth) {
#if !defined(QEL_CHECK_THREAD_RULES)
  GTEST_SKIP() << "built without QEL_CHECK_THREAD_RULES: the checks are compiled out";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // A handler that drains its queue from another thread while it runs.
        class Reentered : public QELThrMessageQueue {
         public:
          QELMsgQLoopControl MessageHandler(QELThrMessage_var /*message*/) override {
            std::thread([this] { WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty); }).join();
            return QELMsgQContinue;
          }
        } queue;
        auto* message = new QELSysThrMsgTTI(1);
        queue.PutMsg(message);
        message->Release();
        queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty);
      },
      "^QELThrMessageQueue::WaitFromThrMessageQ called from thread [0-9]+ while thread [0-9]+ "
      "drains the queue: one consumer at a time\n");
}

}  // namespace
