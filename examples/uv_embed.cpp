// The application's loop run inside libuv's: a uv_poll_t watches the
// backend descriptor, a uv_timer_t wakes by the backend timeout, and each
// runs one turn; a uv_prepare_t sets the timer again before libuv blocks.
// Workers put thread messages into a private queue and post typed
// messages; the last delivery stops libuv's loop. Exit status 0 when every
// message arrived once.
#include <uv.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kMessagesEach = 1000;
constexpr int kTotal = kWorkers * kMessagesEach;

uv_loop_t* gLoop = nullptr;
int gThreadMessages = 0;
int gTypedMessages = 0;

// Main thread.
void Delivered() {
  if (gThreadMessages == kTotal && gTypedMessages == kTotal) uv_stop(gLoop);
}

void OnThreadMessage(QELThrMessage* /*message*/) {
  ++gThreadMessages;
  Delivered();
}

struct OnPing : ZYNSysMainThreadMsgQ::Callback {
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> /*message*/) override {
    ++gTypedMessages;
    Delivered();
  }
};

// The three handles that drive the application from libuv, all on the
// main thread.
struct Driver {
  QELApplication* app;
  uv_poll_t poll;
  uv_timer_t timer;
  uv_prepare_t prepare;
};

void Turn(Driver* driver) {
  driver->app->ProcessEvents(0);
}

// Before libuv blocks: the timer from the backend timeout, or none.
void SetTimer(uv_prepare_t* prepare) {
  auto* driver = static_cast<Driver*>(prepare->data);
  const int timeout = driver->app->BackendTimeout();
  if (timeout < 0) {
    uv_timer_stop(&driver->timer);
  } else {
    uv_timer_start(
        &driver->timer, [](uv_timer_t* timer) { Turn(static_cast<Driver*>(timer->data)); },
        static_cast<std::uint64_t>(timeout), 0);
  }
}

}  // namespace

int main() {
  QELApplication app("uv-embed-example");  // this thread becomes the main thread
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnThreadMessage, &subscriber);
  ZYNSysMainThreadMsgQ* typed = ZYNSysMainThreadMsgQ::Instance();
  if (!queue || !typed) return 1;
  const ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> onPing(new OnPing);
  typed->RegisterCB(onPing, "Ping");

  gLoop = uv_default_loop();
  Driver driver{&app, {}, {}, {}};
  uv_poll_init(gLoop, &driver.poll, app.BackendDescriptor());
  uv_timer_init(gLoop, &driver.timer);
  uv_prepare_init(gLoop, &driver.prepare);
  driver.poll.data = driver.timer.data = driver.prepare.data = &driver;
  uv_poll_start(&driver.poll, UV_READABLE, [](uv_poll_t* poll, int /*status*/, int /*events*/) {
    Turn(static_cast<Driver*>(poll->data));
  });
  uv_prepare_start(&driver.prepare, SetTimer);

  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([queue, typed] {
      for (int i = 1; i <= kMessagesEach; ++i) {
        QELThrMessage* message = new QELSysThrMsgTTI(static_cast<std::uint64_t>(i));
        queue->PutMsg(message);
        message->Release();
        typed->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(
            new ZYNSysMainThreadMsgQ::Message("Ping")));
      }
    });
  }
  uv_run(gLoop, UV_RUN_DEFAULT);  // until the last delivery stops it
  for (std::thread& worker : workers) worker.join();

  // The handles go first, then the subscription and its queue, whose end
  // of transaction the application's own last turn runs.
  for (uv_handle_t* handle :
       {reinterpret_cast<uv_handle_t*>(&driver.poll), reinterpret_cast<uv_handle_t*>(&driver.timer),
        reinterpret_cast<uv_handle_t*>(&driver.prepare)})
    uv_close(handle, nullptr);
  uv_run(gLoop, UV_RUN_DEFAULT);
  uv_loop_close(gLoop);
  typed->UnregisterCB(onPing, "Ping");
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);

  std::printf("uv embed: %d of %d thread messages, %d of %d typed messages\n", gThreadMessages,
              kTotal, gTypedMessages, kTotal);
  return gThreadMessages == kTotal && gTypedMessages == kTotal ? 0 : 1;
}
