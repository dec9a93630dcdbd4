// mtmq replay: a replay run of a captured directory. Backbone messages come
// back through the communication library's replay entry, thread-message
// states through ReadThrMsgState; both are checked against the manifest
// that the capture wrote beside its journals.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "QELApplication.h"
#include "QELBBRecordCmd.h"
#include "QELRecord.h"
#include "QELSysCommunication.h"
#include "QELThrMsgRecord.h"
#include "QELUtilities.h"
#include "mtmq.h"
#include "session.h"

namespace {

const char kReplayUsage[] =
    "usage: mtmq replay DIR\n"
    "  replays the run captured in DIR by `mtmq run --capture DIR` and checks every\n"
    "  message against the capture's manifest; the record traces go to\n"
    "  DIR/replay-trace.log\n";

struct BackBoneReplay {
  SequenceCheck check;
  Checksum checksum;
  bool got = false;

  static void Receive(const char* className, const char* data, int size, int /*sync*/,
                      void* context) {
    auto* self = static_cast<BackBoneReplay*>(context);
    self->got = true;
    std::uint32_t seq = ~0U;
    if (std::string(className) == kBackBoneClass && size >= 4) std::memcpy(&seq, data, 4);
    self->check.Arrive(seq);
    self->checksum.Add(data, static_cast<std::size_t>(size));
  }
};

long ManifestNumber(const Manifest& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

}  // namespace

int ReplayCommand(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kReplayUsage, stdout);
    return 0;
  }
  if (args.size() != 1) return Fail("replay: give one directory (see mtmq replay --help)");
  const std::string dir = args[0];
  Manifest manifest;
  if (!ReadManifest(dir, manifest))
    return Fail("replay: no manifest in '" + dir + "' (capture it with mtmq run --capture)");
  const long backboneCount = ManifestNumber(manifest, "backbone.count");
  const long threadCount = ManifestNumber(manifest, "thread.count");
  const long workers = ManifestNumber(manifest, "workers");
  if (backboneCount < 0 || threadCount < 0 || workers <= 0)
    return Fail("replay: damaged manifest " + ManifestPath(dir));

  // The journals decide at their first use, from the environment.
  setenv("QELRECORDREPLAY", dir.c_str(), 1);
  setenv("QELThrMsgRecord", "1", 1);
  unsetenv("QELRECORDCAPTURE");
  QELThrMessage_RegisterFactory("MtmqMessage", &MtmqMessage::FromBuffer);

  using SetReceiver = void (*)(QELBackBoneReceiver, void*);
  const LibraryHandler h = QELGetFunctionAddress(
      "QELSysCommunication", "QELSysCommunicationSetReceiver", nullptr, 0, 1, 0);
  if (!h.success) return Fail("replay: the QELSysCommunication library cannot be loaded");

  const std::int64_t start = NowNs();
  BackBoneReplay backbone;
  backbone.check = SequenceCheck(backboneCount);
  std::vector<SequenceCheck> perWorker(static_cast<std::size_t>(workers),
                                       SequenceCheck(threadCount / workers));
  Checksum threadChecksum;
  long states = 0;
  long wrongQueue = 0;
  bool lastStateCut = false;
  {
    TraceRedirect traces(dir + "/replay-trace.log");
    QELApplication app("mtmq replay");
    QELRecord record(QELRecord::Replay);
    QELRecord::Install(&record);
    reinterpret_cast<SetReceiver>(h.address)(&BackBoneReplay::Receive, &backbone);
    BBRecordInits();
    // Each replayed state of the backbone command hands one message to the
    // receiver; the journal is over when one hands none.
    for (;;) {
      backbone.got = false;
      record.ReplayNext(QELBBRecordCmd::GetReplayBBRecordCmd());
      if (!backbone.got) break;
    }
    for (;;) {
      char queueName[256] = {};
      QELThrMessage** messages = nullptr;
      std::int32_t count = 0;
      // A state that lacks only its "</STATE>" line, as the last one of a
      // journal cut after its last message, still hands over its complete
      // array, which is replayed and released like any other; the journal
      // ends there.
      const int result = ReadThrMsgState(queueName, &messages, &count);
      if (!messages) break;
      ++states;
      if (manifest["thread.queue"] != queueName) ++wrongQueue;
      for (QELThrMessage** m = messages; *m; ++m) {
        char* bytes = nullptr;
        std::uint32_t size = 0;
        if ((*m)->StreamToBuffer(&bytes, &size) == 0) threadChecksum.Add(bytes, size);
        std::free(bytes);
        auto* message = dynamic_cast<MtmqMessage*>(*m);
        if (message && message->producer < perWorker.size())
          perWorker[message->producer].Arrive(message->seq);
        (*m)->Release();
      }
      std::free(messages);
      if (result != 0) {
        lastStateCut = true;
        break;
      }
    }
    reinterpret_cast<SetReceiver>(h.address)(nullptr, nullptr);
    QELRecord::Install(nullptr);
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;

  PathRow backboneRow{"backbone"};
  backbone.check.AddTo(backboneRow);
  const bool backboneSum =
      std::to_string(backbone.checksum.Value()) == manifest["backbone.checksum"];
  backboneRow.note = backboneSum ? "checksum matches" : "CHECKSUM DIFFERS";
  PathRow threadRow{"thread messages"};
  for (const SequenceCheck& c : perWorker) c.AddTo(threadRow);
  const bool threadSum = std::to_string(threadChecksum.Value()) == manifest["thread.checksum"];
  threadRow.note =
      std::to_string(states) + " states, " + (threadSum ? "checksum matches" : "CHECKSUM DIFFERS");
  if (lastStateCut) threadRow.note += ", the last without its </STATE> line";
  if (wrongQueue) threadRow.note += ", " + std::to_string(wrongQueue) + " of another queue";
  // Thread messages are captured in the order they were delivered.
  const bool sound = backboneRow.Sound() && backboneSum && threadRow.Sound() && threadSum &&
                     wrongQueue == 0 && threadRow.sent == threadCount;

  std::printf("mtmq replay: %s, %.2f s\n\n", dir.c_str(), seconds);
  PrintTable({backboneRow, threadRow});
  std::printf("\n%.0f messages/s replayed\n",
              static_cast<double>(backboneRow.delivered + threadRow.delivered) / seconds);
  std::printf("%s\n", sound ? "ok: the replay matches the capture" : "FAILED: see the table");
  return sound ? 0 : 1;
}
