// A trace of an application's own traffic: QELTraceStart begins it, workers
// put thread messages into a queue subscription and post typed messages,
// the main thread delivers them, and QELTraceStop writes the file, which
// Perfetto's UI or chrome://tracing opens and `mtmq trace summary FILE`
// sums up (latency per path, highest depths, the longest callbacks).
// Setting QEL_TRACE=FILE before the application is made does the same for
// a whole run, without a line of code.
//
//   trace_summary /tmp/example-trace.json && mtmq trace summary /tmp/example-trace.json
//
// Exit status 0 when every message arrived and the file was written whole.
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELMTMQAbonneData.h"
#include "QELMainThreadMessageQueue.h"
#include "QELTrace.h"
#include "ZYNSysTypedMsgQ.h"

namespace {

constexpr int kWorkers = 2;
constexpr int kMessagesEach = 500;
constexpr int kTotal = kWorkers * kMessagesEach;

struct Tick : ZYNSysMessageOf<Tick> {};

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "example-trace.json";
  QELApplication app("trace-example");     // this thread becomes the main thread
  if (QELTraceStart(path) != 0) return 1;  // any thread; a line on standard error says why

  int threadMessages = 0;
  int ticks = 0;
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue =
      QELMTMQAbonneWithData([&](QELThrMessage* /*message*/) { ++threadMessages; }, &subscriber);
  const ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> onTick =
      ZYNSysTypedMsgQ<Tick>::RegisterCB([&](const Tick& /*tick*/) { ++ticks; });
  if (!queue || !onTick) return 1;

  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([queue] {
      for (int i = 0; i < kMessagesEach; ++i) {
        QELThrMessage* message = new QELSysThrMsgTTI(static_cast<std::uint64_t>(i));
        queue->PutMsg(message);
        message->Release();
        ZYNSysTypedMsgQ<Tick>::PostNew();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (int turn = 0; turn < 100 && (threadMessages < kTotal || ticks < kTotal); ++turn)
    app.ProcessEvents(100);

  ZYNSysTypedMsgQ<Tick>::UnregisterCB(onTick);
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);
  const bool written = QELTraceStop() == 0;  // writes the file
  std::printf("trace: %d of %d thread messages, %d of %d typed messages, %s %s\n", threadMessages,
              kTotal, ticks, kTotal, path, written ? "written" : "NOT WRITTEN");
  return threadMessages == kTotal && ticks == kTotal && written ? 0 : 1;
}
