// Runs the application's loop inside Qt's: one thread message from a
// worker reaches the main thread and quits the loop. Exit status 0 when it
// arrived once.
#include <QCoreApplication>

#include <thread>

#include "QELApplication.h"
#include "QELHostQt.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"

namespace {

int gArrived = 0;

void OnMessage(QELThrMessage* /*message*/) {
  ++gArrived;
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  QELApplication app("qt-consumer");
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &subscriber);
  if (!queue) return 1;
  int status = 1;
  {
    QELHostQtDriver driver(&app);
    std::thread worker([queue] {
      QELThrMessage* message = new QELSysThrMsgTTI(1);
      queue->PutMsg(message);
      message->Release();
    });
    status = QCoreApplication::exec();
    worker.join();
  }
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);
  return gArrived == 1 && status == 0 ? 0 : 1;
}
