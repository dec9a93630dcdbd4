// A private main-thread queue: QELMTMQAbonne makes a thread message queue
// whose messages reach a plain function on the main thread. Worker threads
// put counted thread messages into it. Exit status 0 when every message
// arrived once.
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kMessagesEach = 1000;
constexpr int kTotal = kWorkers * kMessagesEach;

int gReceived = 0;
std::uint64_t gPayloadSum = 0;

// Main thread: called once for each message put into the queue. The queue
// holds the reference; take one with AddRef to keep the message.
void OnMessage(QELThrMessage* message) {
  ++gReceived;
  if (message->IsAKindOf(QELSysThrMsgTTI::ClassName()))
    gPayloadSum += static_cast<QELSysThrMsgTTI*>(message)->Payload();
}

}  // namespace

int main() {
  QELApplication app("private-queue-example");             // this thread becomes the main thread
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // once, before any other queue

  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &subscriber);
  if (!queue) return 1;

  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([queue] {
      for (int i = 1; i <= kMessagesEach; ++i) {
        QELThrMessage* message = new QELSysThrMsgTTI(static_cast<std::uint64_t>(i));
        queue->PutMsg(message);  // any thread; the queue takes its own reference
        message->Release();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // The messages wake the loop up; a bounded number of turns delivers them.
  for (int turn = 0; turn < 100 && gReceived < kTotal; ++turn) app.ProcessEvents(100);

  QELMTMQRemoveAll(subscriber);  // the queue goes at the end of the turn
  app.ProcessEvents(0);

  const std::uint64_t expectedSum =
      std::uint64_t{kWorkers} * kMessagesEach * (kMessagesEach + 1) / 2;
  std::printf("private queue: %d of %d messages, payload sum %s\n", gReceived, kTotal,
              gPayloadSum == expectedSum ? "matches" : "DIFFERS");
  return gReceived == kTotal && gPayloadSum == expectedSum ? 0 : 1;
}
