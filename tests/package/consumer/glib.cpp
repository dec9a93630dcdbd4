// Runs the application's loop inside GLib's: one thread message from a
// worker reaches the main thread and quits the loop. Exit status 0 when it
// arrived once.
#include <thread>

#include "QELApplication.h"
#include "QELHostGlib.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"

namespace {

GMainLoop* gLoop = nullptr;
int gArrived = 0;

void OnMessage(QELThrMessage* /*message*/) {
  ++gArrived;
  g_main_loop_quit(gLoop);
}

}  // namespace

int main() {
  QELApplication app("glib-consumer");
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &subscriber);
  const unsigned int source = QELHostGlibAttach(&app, nullptr);
  if (!queue || source == 0) return 1;
  gLoop = g_main_loop_new(nullptr, FALSE);
  std::thread worker([queue] {
    QELThrMessage* message = new QELSysThrMsgTTI(1);
    queue->PutMsg(message);
    message->Release();
  });
  g_main_loop_run(gLoop);
  worker.join();
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);
  const int detached = QELHostGlibDetach(source);
  g_main_loop_unref(gLoop);
  return gArrived == 1 && detached == 0 ? 0 : 1;
}
