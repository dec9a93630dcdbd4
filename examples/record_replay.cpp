// A run captured through the record controller, then replayed. The run
// delivers thread messages from a worker and receives backbone messages,
// and saves each into the journals of the directory in QELRECORDCAPTURE;
// run again with QELRECORDREPLAY set to that directory, it reads them back
// and checks them. The journals decide once per process, from the
// environment, whether they capture or replay: the two are separate runs.
//
//   QELRECORDCAPTURE=/tmp/run example_record_replay   # writes the journals
//   QELRECORDREPLAY=/tmp/run example_record_replay    # exit status 0 when they match
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QELApplication.h"
#include "QELBBRecordCmd.h"
#include "QELMTMQAbonne.h"
#include "QELMainThreadMessageQueue.h"
#include "QELRecord.h"
#include "QELSysCommunication.h"
#include "QELThrMsgRecord.h"
#include "QELUtilities.h"

namespace {

constexpr int kMessages = 50;
const char kQueueName[] = "example.queue";
char kGreetingClass[] = "ExampleGreeting";

// What the run sends: both runs know it, so the replay can check.
std::uint64_t PayloadOf(int i) {
  return 1000 + static_cast<std::uint64_t>(i) * 7;
}
std::string GreetingOf(int i) {
  return "hello " + std::to_string(i);
}

int gDelivered = 0;

// Capture, main thread: each message delivered is saved as one state.
void OnMessage(QELThrMessage* message) {
  ThrMsgRecordLogWait(message, kQueueName);
  ++gDelivered;
}

int Capture(const char* dir) {
  mkdir(dir, 0755);  // an existing directory is fine
  QELApplication app("record-example");
  QELRecord record(QELRecord::Capture);
  QELRecord::Install(&record);
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  QELCommand* subscriber = nullptr;
  QELMainThreadMessageQueue* queue = QELMTMQAbonne(OnMessage, &subscriber);
  if (!queue) return 1;

  std::thread worker([queue] {
    for (int i = 0; i < kMessages; ++i) {
      QELThrMessage* message = new QELSysThrMsgTTI(PayloadOf(i));
      queue->PutMsg(message);
      message->Release();
    }
  });
  // A program saves each backbone message as it receives it.
  for (int i = 0; i < kMessages; ++i) {
    std::string greeting = GreetingOf(i);
    BBRecordLogWait(kGreetingClass, greeting.data(), static_cast<int>(greeting.size()));
  }
  worker.join();
  for (int turn = 0; turn < 100 && gDelivered < kMessages; ++turn) app.ProcessEvents(100);
  QELMTMQRemoveAll(subscriber);
  app.ProcessEvents(0);
  QELRecord::Install(nullptr);
  std::printf("captured %d thread messages and %d backbone messages into %s\n", gDelivered,
              kMessages, dir);
  return gDelivered == kMessages ? 0 : 1;
}

// Replay: the communication library hands each backbone message here.
void OnGreeting(const char* className, const char* data, int size, int /*sync*/, void* context) {
  if (std::strcmp(className, kGreetingClass) == 0)
    static_cast<std::vector<std::string>*>(context)->emplace_back(data, size);
}

int Replay(const char* dir) {
  QELApplication app("record-example");
  QELRecord record(QELRecord::Replay);
  QELRecord::Install(&record);

  // Thread messages, one state each, in the order they were delivered. A
  // class without a factory (QELThrMessage_RegisterFactory) comes back as a
  // QELThrGenericMessage with the same bytes.
  int threadMessages = 0;
  int threadFaults = 0;
  char queueName[186];
  QELThrMessage** messages = nullptr;
  std::int32_t count = 0;
  while (ReadThrMsgState(queueName, &messages, &count) == 0 && messages) {
    for (QELThrMessage** m = messages; *m; ++m) {
      char* bytes = nullptr;
      std::uint32_t size = 0;
      std::uint64_t payload = 0;
      if ((*m)->StreamToBuffer(&bytes, &size) == 0 && size == sizeof payload)
        std::memcpy(&payload, bytes, sizeof payload);
      std::free(bytes);
      if (std::strcmp(queueName, kQueueName) != 0 || payload != PayloadOf(threadMessages))
        ++threadFaults;
      ++threadMessages;
      (*m)->Release();
    }
    std::free(messages);
    messages = nullptr;
  }

  // Backbone messages: each replayed state of the backbone command hands
  // one to the communication library's receiver, until none is left.
  using SetReceiver = void (*)(QELBackBoneReceiver, void*);
  const LibraryHandler set =
      QELGetFunctionAddress("QELSysCommunication", "QELSysCommunicationSetReceiver");
  if (!set.success) return 1;
  std::vector<std::string> greetings;
  reinterpret_cast<SetReceiver>(set.address)(&OnGreeting, &greetings);
  BBRecordInits();
  for (std::size_t before = 0;; before = greetings.size()) {
    record.ReplayNext(QELBBRecordCmd::GetReplayBBRecordCmd());
    if (greetings.size() == before) break;
  }
  reinterpret_cast<SetReceiver>(set.address)(nullptr, nullptr);
  QELRecord::Install(nullptr);

  int greetingFaults = 0;
  for (std::size_t i = 0; i < greetings.size(); ++i)
    if (greetings[i] != GreetingOf(static_cast<int>(i))) ++greetingFaults;
  const bool match = threadMessages == kMessages && threadFaults == 0 &&
                     greetings.size() == std::size_t{kMessages} && greetingFaults == 0;
  std::printf("replayed %d thread messages and %zu backbone messages from %s: %s\n", threadMessages,
              greetings.size(), dir, match ? "they match" : "THEY DIFFER");
  return match ? 0 : 1;
}

}  // namespace

int main() {
  // The thread-message journal has a switch of its own; this program wants it.
  setenv("QELThrMsgRecord", "1", 1);
  // The journals' own precedence: a capture directory wins.
  if (const char* dir = std::getenv("QELRECORDCAPTURE")) return Capture(dir);
  if (const char* dir = std::getenv("QELRECORDREPLAY")) return Replay(dir);
  std::fputs("set QELRECORDCAPTURE or QELRECORDREPLAY to a directory (see the source)\n", stderr);
  return 2;
}
