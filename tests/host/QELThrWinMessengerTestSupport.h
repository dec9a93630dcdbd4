// What the messenger's tests and its stress tests share: jobs that write
// down who sent them and where they ran, and the fixture's application.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "QELApplication.h"
#include "QELThrWinMessenger.h"
#include "QELThreads.h"

namespace messengertest {

// One job: who sent it, its rank among that sender's jobs, and where the
// main thread writes down that it ran.
struct Job {
  int sender = 0;
  int rank = 0;
  std::vector<Job*>* ran = nullptr;  // touched on the main thread only
  QELThreads::ThreadId ranOn = 0;
};

inline void RecordJob(void* data) {
  auto* job = static_cast<Job*>(data);
  job->ranOn = QELThreads::GetCurrentThreadId();
  job->ran->push_back(job);
}

class HostMessengerTest : public ::testing::Test {
 protected:
  // The turn's budget is lifted: these tests count what one turn runs.
  HostMessengerTest() : _app(std::make_unique<QELApplication>("messenger-test")) {
    _app->SetTurnBudget(0);
  }

  QELApplication& App() { return *_app; }
  QELThrWinMessenger& Messenger() { return *App().Messenger(); }

  std::unique_ptr<QELApplication> _app;
};

}  // namespace messengertest
