// Capture and replay of an application's own thread messages. The
// application's results queue has a name, so that a replay finds it, and
// its messages reach a command of the application's, its destination, on
// the main thread.
//
// Run with QELRECORDCAPTURE=DIR, workers put results into the queue and the
// destination saves each one it receives into DIR/ThrMsgRecord.xml, through
// the record controller. Run again with QELRECORDREPLAY=DIR, no worker
// runs: each saved state is put back into the queue of its name, in the
// order the capture delivered them, and reaches the same destination by
// the same road. A class with no factory registered comes back as a
// QELThrGenericMessage with the same class name and bytes, so the
// destination reads the bytes (own_message.cpp registers a factory).
//
//   QELRECORDCAPTURE=/tmp/results capture_replay   # writes the journal
//   QELRECORDREPLAY=/tmp/results capture_replay    # replays it
//
// Exit status 0 when the destination received every result once, each
// worker's in order, in either run.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELCommand.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELRecord.h"
#include "QELThrMsgRecord.h"
#include "QELThrMsgReplay.h"

namespace {

constexpr int kWorkers = 4;
constexpr int kResultsEach = 250;
constexpr int kResults = kWorkers * kResultsEach;
const char kQueueName[] = "example.results";

// A result's payload: its worker in the high half, its number in the low.
std::uint64_t PayloadOf(std::uint32_t worker, std::uint32_t i) {
  return std::uint64_t{worker} << 32 | i;
}

// The application's command that receives the results. Commands are never
// deleted directly: RequestDelayedDestruction hands it to the cleaner.
// Main thread only.
class ResultsView : public QELCommand {
 public:
  ResultsView() : QELCommand(nullptr, &Name()) {}

  // Each result comes as a QELMsgQSingleMsgNotif (one message, held by the
  // notification for the call).
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/,
                                              QELNotification* notification) override {
    if (!notification || !notification->IsAKindOf(QELMsgQSingleMsgNotif::ClassName())) return 1;
    QELThrMessage* message = static_cast<QELMsgQSingleMsgNotif*>(notification)->_message;
    ThrMsgRecordLogWait(message, kQueueName);  // saves it in a capture run; nothing otherwise
    Check(*message);
    return 1;
  }

  int received = 0;
  int wrong = 0;

 private:
  static const QELString& Name() {
    static const QELString name("ResultsView");
    return name;
  }

  // Reads the payload from the message's bytes, which a result and its
  // replayed copy share.
  void Check(const QELThrMessage& message) {
    ++received;
    char* bytes = nullptr;
    std::uint32_t size = 0;
    std::uint64_t payload = 0;
    if (message.StreamToBuffer(&bytes, &size) == 0 && size == sizeof payload)
      std::memcpy(&payload, bytes, sizeof payload);
    std::free(bytes);
    const auto worker = static_cast<std::uint32_t>(payload >> 32);
    if (worker >= kWorkers || payload != PayloadOf(worker, next[worker]++)) ++wrong;
  }

  std::uint32_t next[kWorkers] = {};
};

// Puts the results from worker threads.
void Produce(QELMainThreadMessageQueue& queue) {
  std::vector<std::thread> workers;
  workers.reserve(kWorkers);
  for (std::uint32_t w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&queue, w] {
      for (std::uint32_t i = 0; i < kResultsEach; ++i) {
        QELThrMessage* result = new QELSysThrMsgTTI(PayloadOf(w, i));
        queue.PutMsg(result);  // any thread
        result->Release();
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
}

// Puts the journal's states back into the queues of their names, one
// state at a time, each delivered before the next is read.
void Replay(QELApplication& app, QELMainThreadMessageQueue& queue, const ResultsView& view) {
  QELMarshal marshal;
  while (view.received < kResults && ThrMsgReplayWait(nullptr, nullptr, marshal) == 0)
    while (queue.Count() > 0) app.ProcessEvents(100);
}

}  // namespace

int main() {
  // The thread-message journal has a switch of its own; this program wants it.
  setenv("QELThrMsgRecord", "1", 1);
  const char* captureDir = std::getenv("QELRECORDCAPTURE");
  const char* replayDir = std::getenv("QELRECORDREPLAY");
  if (!captureDir && !replayDir) {
    std::fputs("set QELRECORDCAPTURE or QELRECORDREPLAY to a directory (see the source)\n", stderr);
    return 2;
  }
  if (captureDir) mkdir(captureDir, 0755);  // an existing directory is fine

  QELApplication app("capture-replay-example");  // this thread becomes the main thread
  QELRecord record(captureDir ? QELRecord::Capture : QELRecord::Replay);
  QELRecord::Install(&record);
  auto* view = new ResultsView;
  auto* queue = new QELMainThreadMessageQueue(kQueueName);  // listed under its name
  queue->SetDestinationCommand(view);
  if (queue->ReactFromMainLoop() != 0) return 1;

  if (captureDir) {
    Produce(*queue);
    for (int turn = 0; turn < 100 && view->received < kResults; ++turn) app.ProcessEvents(100);
  } else {
    Replay(app, *queue, *view);
  }
  const int received = view->received;
  const int wrong = view->wrong;

  delete queue;  // main thread; it stops reacting from the main loop as it goes
  view->RequestDelayedDestruction();
  app.ProcessEvents(0);  // the end of the transaction destroys the view
  QELRecord::Install(nullptr);
  std::printf("%s: %d of %d results, %d wrong\n", captureDir ? "captured" : "replayed", received,
              kResults, wrong);
  return received == kResults && wrong == 0 ? 0 : 1;
}
