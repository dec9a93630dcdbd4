// Event-loop descriptor hooks: thread message queues drained on the main
// thread whenever their descriptor is ready.
#include "QELMainThreadFD.h"

#include "QELApplication.h"
#include "QELPlainCommand.h"
#include "QELThreads.h"

namespace {

// Mode 1 watches a descriptor without draining anything.
void MainThreadNoOpCB(QELCommand* /*command*/, int /*descriptor*/, void* /*data*/) {}

}  // namespace

int MainThreadAddFD(QELThrMessageQueue* queue, int descriptor, int mode) {
  QEL_ASSERT_MAIN_THREAD("MainThreadAddFD");
  QELApplication* app = QELApplication::MainApplication();
  if (!app) return 0;
  QELFileDescriptorCB callback = nullptr;
  if (mode == 0)
    callback = MainThreadCommunicationCB;
  else if (mode == 1)
    callback = MainThreadNoOpCB;
  else
    return 0;
  app->AddFileDescriptor(descriptor, QELMainThreadSubscriptionCommand(), queue, callback, nullptr);
  return 0;
}

int MainThreadRemFD(QELThrMessageQueue* /*queue*/, int descriptor) {
  QEL_ASSERT_MAIN_THREAD("MainThreadRemFD");
  QELApplication* app = QELApplication::MainApplication();
  if (!app) return 0;
  QELCommand* command = QELMainThreadSubscriptionCommand();
  app->RemoveFileDescriptor(descriptor, command);
  // A watch made before the main-thread queue existed was made under no
  // command: end it too, or it would outlive its queue and drain freed
  // memory once the descriptor number is reused.
  if (command) app->RemoveFileDescriptor(descriptor, nullptr);
  return 0;
}

void MainThreadCommunicationCB(QELCommand* /*command*/, int /*descriptor*/, void* data) {
  QEL_ASSERT_MAIN_THREAD("MainThreadCommunicationCB");
  if (!data) return;
  static_cast<QELThrMessageQueue*>(data)->WaitFromThrMessageQ(-1, 0, QELMsgQStopWhenEmpty);
}
