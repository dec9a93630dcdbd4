// What the tests of the main-thread queue library share: names for table
// cases, handles that hold their own reference, and the end of a test's
// queue and application.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELMainThreadMessageQueue.h"
#include "QELThrMessage.h"

namespace systest {

// Names each case of a table after its `name` field.
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& c) const {
    return c.param.name;
  }
};

// A handle with a reference of its own, leaving the caller's untouched.
inline QELThrMessage_var Hold(QELThrMessage* message) {
  if (message) message->AddRef();
  return QELThrMessage_var(message);
}

// Runs `body` in a process of its own, started afresh, for what happens
// once per process only (the first request for the main-thread queue).
// Passes when every check of the body holds there.
template <typename Body>
void InFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs turns until no subscription is left, a hundred at most; gives how
// many it took.
inline int RunUntilNoSubscription(QELApplication& app) {
  int turns = 0;
  while (app.SubscriptionCount() > 0 && turns < 100) {
    app.ProcessEvents(0);
    ++turns;
  }
  EXPECT_EQ(app.SubscriptionCount(), 0);
  return turns;
}

// The end of a test with a queue and its destination: what is still
// subscribed runs out (when the application is still there), the queue
// goes, the destination goes with the end of the transaction, and then the
// application.
inline void EndQueueTest(QELApplication* app, QELMainThreadMessageQueue* queue,
                         QELCommand* destination) {
  if (app) RunUntilNoSubscription(*app);
  delete queue;
  QELCleaner::DeleteOnTransactionEnd(destination);
  QELCleaner::EndTransaction();
  delete app;
}

}  // namespace systest
