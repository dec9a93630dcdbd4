// Posts one typed message from a worker and one thread message, and checks
// that both arrive on the main thread, and that the library loaded is the
// version of the headers. Exit status 0 when both hold.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "QELApplication.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"
#include "QELSysMainThreadMQ.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace {

// Plain ints are enough as long as both callbacks run on the main thread, from within
// ProcessEvents.
int gThreadMessages = 0;
int gTypedMessages = 0;

void OnThreadMessage(QELThrMessage* /*message*/) {
  ++gThreadMessages;
}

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
  // Registered before the worker starts, so the callback is in place when "Ping" is posted; the
  // name here must match the one in the posted message.
  typed->RegisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(new Counter), "Ping");

  std::thread worker([&] {
    QELThrMessage* message = new QELSysThrMsgTTI(1);
    queue->PutMsg(message);
    // Drops the worker's own reference once the message has been put in the queue.
    message->Release();
    typed->Post(
        ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(new ZYNSysMainThreadMsgQ::Message("Ping")));
  });
  worker.join();
  // Both posts are done by now, so this only waits for delivery. The turn limit makes a lost
  // message end in exit status 1 instead of a hang.
  for (int turn = 0; turn < 100 && (gThreadMessages < 1 || gTypedMessages < 1); ++turn)
    app.ProcessEvents(100);
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);
  // Numbers 1, 2 and 3 would give "1.2.3", which must equal both the headers' string and the one
  // the loaded library returns.
  const std::string parts = std::to_string(QEL_SYS_MAIN_THREAD_MQ_VERSION_MAJOR) + "." +
                            std::to_string(QEL_SYS_MAIN_THREAD_MQ_VERSION_MINOR) + "." +
                            std::to_string(QEL_SYS_MAIN_THREAD_MQ_VERSION_PATCH);
  const bool sameVersion = parts == QEL_SYS_MAIN_THREAD_MQ_VERSION_STRING &&
                           std::strcmp(QELSysMainThreadMQVersion(), parts.c_str()) == 0;
  std::printf("marker %d, thread messages %d, typed messages %d, version %s (headers %s)\n",
              TORVANE_INTERNAL_QELSysMainThreadMQ(), gThreadMessages, gTypedMessages,
              QELSysMainThreadMQVersion(), QEL_SYS_MAIN_THREAD_MQ_VERSION_STRING);
  // The loop stops at one or more of each, so the exact counts here also reject a duplicate
  // delivery.
  return gThreadMessages == 1 && gTypedMessages == 1 && sameVersion ? 0 : 1;
}
