// Posts one typed message from a worker and one thread message, and checks
// that both arrive on the main thread. Exit status 0 when they do.
#include <cstdio>
#include <thread>

#include "QELApplication.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"
#include "QELSysMainThreadMQ.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace {

int gThreadMessages = 0;
int gTypedMessages = 0;

void OnThreadMessage(QELThrMessage* /*message*/) { ++gThreadMessages; }

struct Counter : ZYNSysMainThreadMsgQ::Callback {
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> /*message*/) override {
    ++gTypedMessages;
  }
};

}  // namespace

int main() {
  QELApplication app("consumer");
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnThreadMessage, &subscriber);
  ZYNSysMainThreadMsgQ* typed = ZYNSysMainThreadMsgQ::Instance();
  if (!queue || !typed) return 1;
  typed->RegisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(new Counter), "Ping");

  std::thread worker([&] {
    QELThrMessage* message = new QELSysThrMsgTTI(1);
    queue->PutMsg(message);
    message->Release();
    typed->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(
        new ZYNSysMainThreadMsgQ::Message("Ping")));
  });
  worker.join();
  for (int turn = 0; turn < 100 && (gThreadMessages < 1 || gTypedMessages < 1); ++turn)
    app.ProcessEvents(100);
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);
  std::printf("marker %d, thread messages %d, typed messages %d\n",
              TORVANE_INTERNAL_QELSysMainThreadMQ(), gThreadMessages, gTypedMessages);
  return gThreadMessages == 1 && gTypedMessages == 1 ? 0 : 1;
}
