// Shutting down while work is still on its way to the main thread. Workers
// put thread messages into a queue subscription, post typed messages and
// send closures until the main thread has seen enough and stops them; then
// the program ends in the order that leaves nothing behind:
//   1. stop the producers and join them, so that nothing new comes;
//   2. run turns until the typed queue has delivered every message it took
//      (a typed message still queued when the application ends is neither
//      delivered nor destroyed until a later application delivers it), then
//      withdraw the callback;
//   3. end the subscription with QELMTMQRemoveAll and run one more turn: that
//      turn still delivers what waits in the queue, and its end destroys the
//      subscriber, its queue and any message left in it;
//   4. end the application: closures sent but not run (here, some sent after
//      the last turn) are destroyed without running, on the main thread;
//   5. once it has gone, QELRunOnMainThread refuses (-1) and destroys the
//      closure at once, on the calling thread.
// Exit status 0 when every message and closure made was destroyed once, and
// the closures destroyed without running are those dropped at the end and
// the one refused after it.
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "QELApplication.h"
#include "QELMTMQAbonneData.h"
#include "QELMainThreadMessageQueue.h"
#include "QELRunOnMainThread.h"
#include "ZYNSysTypedMsgQ.h"

namespace {

constexpr int kWorkers = 3;
constexpr int kEnough = 3000;  // of each kind, before the main thread stops the workers
constexpr int kLateClosures = 10;

// Made and destroyed, of every object that carries work, and the closures
// destroyed without having run; any thread.
std::atomic<long> gMade{0};
std::atomic<long> gDestroyed{0};
std::atomic<long> gNeverRun{0};

// What a closure owns: counted as it is made, moved and destroyed. The
// closure marks it when it runs.
struct Token {
  Token() { ++gMade; }
  Token(Token&& other) noexcept : live(std::exchange(other.live, false)) { ++gMade; }
  Token& operator=(Token&&) = delete;
  ~Token() {
    ++gDestroyed;
    if (live && !ran) ++gNeverRun;
  }
  bool live = true;  // false once moved from
  bool ran = false;
};

class Counted final : public QELThrMessage {
 public:
  Counted() { ++gMade; }
  const char* GetClassName() const override { return "ExampleCounted"; }

 private:
  ~Counted() override { ++gDestroyed; }  // Release destroys it
};

struct Tick : ZYNSysMessageOf<Tick> {
  Tick() { ++gMade; }
  ~Tick() override { ++gDestroyed; }
};

// What the closures did; main thread only, but for `accepted`.
struct Closures {
  std::atomic<long> accepted{0};
  long ran = 0;
};

// Any thread. Gives the closure's result.
int Send(Closures& closures) {
  const int sent = QELRunOnMainThread([&closures, token = Token()]() mutable {
    token.ran = true;
    ++closures.ran;
  });
  if (sent == 0) ++closures.accepted;
  return sent;
}

}  // namespace

int main() {
  Closures closures;
  long dropped = 0;
  int refusedAfter = 0;
  {
    QELApplication app("shutdown-example");  // this thread becomes the main thread
    int threadMessages = 0;
    int ticks = 0;
    QELCommand* subscriber = nullptr;
    QELMainThreadMessageQueue* queue =
        QELMTMQAbonneWithData([&](QELThrMessage* /*message*/) { ++threadMessages; }, &subscriber);
    ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback> onTick =
        ZYNSysTypedMsgQ<Tick>::RegisterCB([&](const Tick& /*tick*/) { ++ticks; });
    if (!queue || !onTick) return 1;

    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    workers.reserve(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        while (!stop.load()) {
          QELThrMessage* message = new Counted;
          queue->PutMsg(message);
          message->Release();
          ZYNSysTypedMsgQ<Tick>::PostNew();
          Send(closures);
        }
      });
    }
    while (threadMessages < kEnough || ticks < kEnough || closures.ran < kEnough)
      app.ProcessEvents(100);

    stop.store(true);  // 1.
    for (std::thread& worker : workers) worker.join();

    for (;;) {  // 2.
      ZYNSysMainThreadMsgQCounters typed{};
      ZYNSysMainThreadMsgQGetCounters(&typed);
      if (typed.recordsDelivered == typed.postsAccepted) break;
      app.ProcessEvents(100);
    }
    ZYNSysTypedMsgQ<Tick>::UnregisterCB(std::move(onTick));

    QELMTMQRemoveAll(subscriber);  // 3.
    app.ProcessEvents(0);

    std::thread late([&closures] {  // accepted, but no turn will run them
      for (int i = 0; i < kLateClosures; ++i) Send(closures);
    });
    late.join();
    dropped = closures.accepted.load() - closures.ran;
  }  // 4. the application ends here

  std::thread after([&refusedAfter, &closures] {  // 5.
    if (Send(closures) != 0) ++refusedAfter;
  });
  after.join();

  const bool balanced = gMade.load() == gDestroyed.load();
  std::printf(
      "shutdown: %ld closures ran, %ld dropped at the end, %d refused after it, %ld never "
      "run; %ld made, %ld destroyed\n",
      closures.ran, dropped, refusedAfter, gNeverRun.load(), gMade.load(), gDestroyed.load());
  return balanced && dropped >= kLateClosures && refusedAfter == 1 &&
                 gNeverRun.load() == dropped + refusedAfter
             ? 0
             : 1;
}
