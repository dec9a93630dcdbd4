// The typed queue: worker threads post messages of a type name, and the
// callback registered under that name runs on the main thread, inside the
// application's loop. Exit status 0 when every message arrived once, each
// worker's in the order it posted them.
#include <cstdio>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kStepsEach = 1000;
constexpr int kTotal = kWorkers * kStepsEach;

// What a worker tells the main thread. The type name must outlive the
// message: a string literal does.
struct Progress : ZYNSysMainThreadMsgQ::Message {
  Progress(int from, int done) : Message("Progress"), worker(from), step(done) {}
  const int worker;
  const int step;
};

// Main thread: called once for each message posted under "Progress".
struct ProgressView : ZYNSysMainThreadMsgQ::Callback {
  explicit ProgressView(QELApplication& application) : app(application) {}
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
    const auto* progress = static_cast<const Progress*>(message.Get());
    if (progress->step != next[progress->worker]) ++outOfOrder;
    next[progress->worker] = progress->step + 1;
    if (++received == kTotal) app.Quit();
  }
  QELApplication& app;
  int next[kWorkers] = {};
  int received = 0;
  int outOfOrder = 0;
};

}  // namespace

int main() {
  QELApplication app("typed-queue-example");  // this thread becomes the main thread
  ZYNSysMainThreadMsgQ* queue = ZYNSysMainThreadMsgQ::Instance();
  if (!queue) return 1;
  ZYNSysSharedPtr<ProgressView> view(new ProgressView(app));
  const ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> callback(view);
  queue->RegisterCB(callback, "Progress");

  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([queue, w] {
      for (int step = 0; step < kStepsEach; ++step)  // Post: any thread
        queue->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(new Progress(w, step)));
    });
  }
  app.Run();  // the callback runs here; the last message ends the loop
  for (std::thread& worker : workers) worker.join();
  queue->UnregisterCB(callback, "Progress");

  std::printf("typed queue: %d of %d messages, %d out of order\n", view->received, kTotal,
              view->outOfOrder);
  return view->received == kTotal && view->outOfOrder == 0 ? 0 : 1;
}
