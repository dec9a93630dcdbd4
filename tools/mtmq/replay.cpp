// mtmq replay: a replay run of a captured directory. Backbone messages come
// back through the communication library's replay entry, thread-message
// states through ReadThrMsgState; both are checked against the manifest
// that the capture wrote beside its journals.
//
// ReplayCommand reads as the replay's steps, each a member of ReplayRun,
// which owns what they share: the manifest and the journals, the replay
// session, the backbone replay, the thread-message replay, the checks and
// the summary.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QELApplication.h"
#include "QELBBRecordCmd.h"
#include "QELRecord.h"
#include "QELSysCommunication.h"
#include "QELThrMsgRecord.h"
#include "QELUtilities.h"
#include "diagnostic_capture.h"
#include "help.h"
#include "mtmq.h"
#include "options.h"
#include "session.h"

namespace {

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

// A number of the manifest within low..high, or why it is not one.
std::string ManifestNumber(const Manifest& m, const std::string& key, long low, long high,
                           long& value) {
  const auto it = m.find(key);
  if (it == m.end()) return "no " + key;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(it->second.c_str(), &end, 10);
  if (errno || end == it->second.c_str() || *end || value < low || value > high)
    return key + " '" + it->second + "' is out of range (" + Count(low) + ".." + Count(high) + ")";
  return {};
}

// Nothing is at `path`, or only a link to nothing.
bool Missing(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Checks a journal the replay will read: empty when it can be replayed.
// A journal the capture had no message for may be missing.
std::string JournalProblem(const std::string& path, bool mayBeMissing) {
  if (mayBeMissing && Missing(path)) return {};
  return CheckJournal(path).problem;
}

// The replay's entry of the communication library: it sets the receiver
// of the backbone messages replayed.
using SetReceiver = void (*)(QELBackBoneReceiver, void*);

// The application and the record of a replay, the record installed and
// the backbone's receiver set for the life of the object, and the
// library's lines sent to the directory's replay-trace.log. Main thread
// only.
struct ReplaySession {
  ReplaySession(const std::string& dir, SetReceiver setReceiver, BackBoneReplay& backbone)
      : traces(dir + "/replay-trace.log"), receiver(setReceiver) {
    QELRecord::Install(&record);
    receiver(&BackBoneReplay::Receive, &backbone);
  }
  ReplaySession(const ReplaySession&) = delete;
  ReplaySession& operator=(const ReplaySession&) = delete;
  ~ReplaySession() {
    receiver(nullptr, nullptr);
    QELRecord::Install(nullptr);
  }

  TraceRedirect traces;
  QELApplication app{"mtmq replay"};
  QELRecord record{QELRecord::Replay};
  const SetReceiver receiver;
};

// One replay of a captured directory: what its steps share. The steps run
// once each, in the order they are declared: ReplayCommand calls them, and
// Replay the two replays inside its session. A step that can end the
// replay gives the status it ends with, or nothing when the replay goes
// on. Main thread only.
struct ReplayRun {
  std::optional<int> ReadArguments(const Args& args);
  std::optional<int> CheckManifest();
  std::optional<int> CheckJournals();
  std::optional<int> PrepareReplay();
  void Replay();
  void ReplayBackBone(QELRecord& record);
  void ReplayThreadMessages();
  void Check();
  int Summary() const;

  // What the checksum of a path says against the manifest's `key`.
  std::string ChecksumNote(const Checksum& checksum, const char* key);

  std::string dir;
  Manifest manifest;
  std::string status;  // the manifest's; a manifest without one comes from a capture that finished
  // A capture that did not finish has written its settings only.
  bool finished = false;
  long workers = 0;
  long backboneCount = -1;
  long threadCount = -1;
  SetReceiver setReceiver = nullptr;

  std::int64_t start = 0;
  double seconds = 0;  // the replay's, its session's teardown included
  BackBoneReplay backbone;
  std::vector<SequenceCheck> perWorker;
  Checksum threadChecksum;
  long states = 0;
  long wrongQueue = 0;
  bool lastStateCut = false;

  PathRow backboneRow{"backbone"};
  PathRow threadRow{"thread messages"};
  bool sound = false;
};

std::optional<int> ReplayRun::ReadArguments(const Args& args) {
  const CommandLine line = ReadCommandLine("replay", args, {});
  if (!line.error.empty()) return Fail(line.error);
  if (line.help) {
    std::fputs(kReplayHelp, stdout);
    return 0;
  }
  if (line.operands.size() != 1) return Fail("replay: give one directory (see mtmq replay --help)");
  dir = line.operands[0];
  return std::nullopt;
}

// The manifest, its status and its counts. A directory that cannot be read
// says why; one without a manifest was never a capture's.
std::optional<int> ReplayRun::CheckManifest() {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return Fail("replay: " + dir + ": " + CannotRead(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("replay: " + dir + ": " + CannotRead(ENOTDIR));
  if (const int error = ReadManifest(dir, manifest); error == ENOENT)
    return Fail("replay: no manifest in '" + dir + "' (capture it with mtmq run --capture)");
  else if (error != 0)
    return Fail("replay: " + ManifestPath(dir) + ": " + CannotRead(error));
  status = manifest.emplace("status", "finished").first->second;
  finished = status != "running";
  if (status == "failed")
    return Fail("replay: the capture into '" + dir + "' failed: its journals are not whole (see " +
                dir + "/trace.log)");
  // A run that ended before it recorded anything, and could not say how,
  // has nothing that a replay could check.
  if (status == "running" && Missing(dir + "/BBRecord.xml") && Missing(dir + "/ThrMsgRecord.xml"))
    return Fail("replay: the capture into '" + dir + "' did not finish and left no journal (see " +
                dir + "/trace.log)");
  std::string damage = status != "running" && status != "finished" && status != "interrupted"
                           ? "status '" + status + "' is unknown"
                           : ManifestNumber(manifest, "workers", 1, 64, workers);
  constexpr long kMost = 64L * 100000000L;
  if (damage.empty() && finished)
    damage = ManifestNumber(manifest, "backbone.count", 0, kMost, backboneCount);
  if (damage.empty() && finished)
    damage = ManifestNumber(manifest, "thread.count", 0, kMost, threadCount);
  if (!damage.empty()) return Fail("replay: damaged manifest " + ManifestPath(dir) + ": " + damage);
  return std::nullopt;
}

// The journals, each read whole before it is replayed, so that a damaged
// one is refused as input.
std::optional<int> ReplayRun::CheckJournals() {
  for (const auto& [file, count] :
       {std::pair{"/BBRecord.xml", backboneCount}, std::pair{"/ThrMsgRecord.xml", threadCount}})
    if (const std::string problem = JournalProblem(dir + file, count <= 0); !problem.empty())
      return Fail("replay: " + problem);
  return std::nullopt;
}

// The environment the journals read, the message class's factory, and the
// communication library's replay entry.
std::optional<int> ReplayRun::PrepareReplay() {
  // The journals decide at their first use, from the environment.
  setenv("QELRECORDREPLAY", dir.c_str(), 1);
  setenv("QELThrMsgRecord", "1", 1);
  unsetenv("QELRECORDCAPTURE");
  QELThrMessage_RegisterFactory("MtmqMessage", &MtmqMessage::FromBuffer);
  const LibraryHandler h = QELGetFunctionAddress(
      "QELSysCommunication", "QELSysCommunicationSetReceiver", nullptr, 0, 1, 0);
  if (!h.success) return Fail("replay: the QELSysCommunication library cannot be loaded");
  setReceiver = reinterpret_cast<SetReceiver>(h.address);
  return std::nullopt;
}

// The replay session: the backbone's journal replayed, then the thread
// messages', timed with the session's teardown.
void ReplayRun::Replay() {
  start = NowNs();
  perWorker.resize(static_cast<std::size_t>(workers));
  {
    ReplaySession session(dir, setReceiver, backbone);
    ReplayBackBone(session.record);
    ReplayThreadMessages();
  }
  seconds = static_cast<double>(NowNs() - start) / 1e9;
}

// Each replayed state of the backbone command hands one message to the
// receiver; the journal is over when one hands none.
void ReplayRun::ReplayBackBone(QELRecord& record) {
  BBRecordInits();
  for (;;) {
    backbone.got = false;
    record.ReplayNext(QELBBRecordCmd::GetReplayBBRecordCmd());
    if (!backbone.got) break;
  }
}

void ReplayRun::ReplayThreadMessages() {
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
}

std::string ReplayRun::ChecksumNote(const Checksum& checksum, const char* key) {
  if (!finished) return "no checksum to compare";
  return std::to_string(checksum.Value()) == manifest[key] ? "checksum matches"
                                                           : "CHECKSUM DIFFERS";
}

// The table's rows against the manifest. Each sender's messages are
// numbered from 0: what one sent is known from the highest number
// replayed, a gap shows as lost.
void ReplayRun::Check() {
  backbone.check.AddTo(backboneRow, finished ? backboneCount : backbone.check.Next());
  for (const SequenceCheck& c : perWorker) c.AddTo(threadRow, c.Next());
  backboneRow.note = ChecksumNote(backbone.checksum, "backbone.checksum");
  threadRow.note = Count(states) + " states, " + ChecksumNote(threadChecksum, "thread.checksum");
  if (lastStateCut) threadRow.note += ", the last without its </STATE> line";
  if (wrongQueue) threadRow.note += ", " + Count(wrongQueue) + " of another queue";
  if (finished && threadRow.sent != threadCount)
    threadRow.note += ", " + Count(threadCount) + " captured";
  // Thread messages are captured in the order they were delivered.
  sound = backboneRow.Sound() && threadRow.Sound() && wrongQueue == 0 &&
          backboneRow.note.find("DIFFERS") == std::string::npos &&
          threadRow.note.find("DIFFERS") == std::string::npos &&
          (!finished || threadRow.sent == threadCount);
}

int ReplayRun::Summary() const {
  std::printf("mtmq replay: %s, %s\n\n", dir.c_str(), Duration(NowNs() - start).c_str());
  PrintTable({backboneRow, threadRow});
  std::printf("\n%s messages/s replayed\n",
              Count(static_cast<long>(
                        static_cast<double>(backboneRow.delivered + threadRow.delivered) / seconds))
                  .c_str());
  if (!sound) {
    std::printf("FAILED: see the table\n");
    return 1;
  }
  if (status == "running")
    std::printf(
        "ok: the capture did not finish; replayed what its journals hold: %s backbone messages, "
        "%s thread messages in %s states, nothing lost, duplicated or out of order\n",
        Count(backboneRow.delivered).c_str(), Count(threadRow.delivered).c_str(),
        Count(states).c_str());
  else
    std::printf("ok: the replay matches the %scapture\n",
                status == "interrupted" ? "interrupted " : "");
  return 0;
}

}  // namespace

int ReplayCommand(const Args& args) {
  ReplayRun replay;
  if (const std::optional<int> status = replay.ReadArguments(args)) return *status;
  if (const std::optional<int> status = replay.CheckManifest()) return *status;
  if (const std::optional<int> status = replay.CheckJournals()) return *status;
  if (const std::optional<int> status = replay.PrepareReplay()) return *status;
  replay.Replay();
  replay.Check();
  return replay.Summary();
}
