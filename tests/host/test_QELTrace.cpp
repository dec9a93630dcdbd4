/*
 * Drives the tracer from start to stop and judges it mostly by the JSON file it leaves. A typical
 * test starts a trace on the fixture's path, records events through queue puts or
 * QELTraceComplete, joins its threads, stops the trace and only then parses the file, since the
 * content is complete once the stop has returned. A put opens a flow and the message's delivery or
 * removal closes it, so counts and thread ids of both ends show whether events were lost, doubled
 * or put on the wrong track. Built with QEL_NO_TRACE_POINTS, only the refusal to start is tested.
 */
#include "QELTrace.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELApplication.h"
#include "QELThrMessageQueue.h"
#include "QELTraceTestSupport.h"

namespace {

using tracetest::Flows;
using tracetest::ParseTrace;
using tracetest::Ping;
using tracetest::ReadFlows;
using tracetest::ScopedTraceBound;
using tracetest::TraceTest;

#ifdef QEL_NO_TRACE_POINTS

// The path is the fixture's own, which the other build starts a trace on successfully, so the -1
// here comes from the build and not from the file.
TEST_F(TraceTest, ABuildWithoutTracePointsStartsNoTrace) {
  EXPECT_EQ(QELTraceStart(_path.c_str()), -1);
  EXPECT_FALSE(QELTraceActive());
  EXPECT_EQ(QELTraceStop(), -1);
}

#else

// The order carries the test: the first stop comes before any start, and the good start follows
// three refused ones, which shows that a refused start leaves nothing running that would block the
// next.
TEST_F(TraceTest, StartAndStopRefuseWhatTheyCannotDo) {
  EXPECT_EQ(QELTraceStop(), -1) << "no trace runs";
  EXPECT_EQ(QELTraceStart(nullptr), -1);
  EXPECT_EQ(QELTraceStart(""), -1);
  EXPECT_EQ(QELTraceStart("/nonexistent-directory/trace.json"), -1);
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  EXPECT_TRUE(QELTraceActive());
  // The refused second start names the same file, and the stop after it must still return 0: the
  // refusal leaves the running trace as it was.
  EXPECT_EQ(QELTraceStart(_path.c_str()), -1) << "one trace at a time";
  EXPECT_EQ(QELTraceStop(), 0);
  EXPECT_FALSE(QELTraceActive());
  EXPECT_EQ(QELTraceStop(), -1);
}

class TracedProducersTest : public TraceTest, public testing::WithParamInterface<int> {};

// The parameter is the number of producer threads; at 200 puts each, the two runs expect 600 and
// 4800 flows.
INSTANTIATE_TEST_SUITE_P(Producers, TracedProducersTest, testing::Values(3, 24),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::to_string(param.param);
                         });

// Producers put while a trace runs; the consumer drains on this thread. The
// file is valid once stopped, each put's flow starts on its producer's
// track and ends on this one, and what is put after the stop records
// nothing. Many threads keep their events as well as a few.
TEST_P(TracedProducersTest, PutsAreFlowsFromTheirProducersToTheConsumer) {
  const int producerCount = GetParam();
  constexpr int kPerProducer = 200;
  QELThrMessageQueue queue("traced-queue");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < producerCount; ++p)
    producers.emplace_back([&queue] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto* ping = new Ping;
        EXPECT_EQ(queue.PutMsg(ping), 0);
        // Gives up the producer's own reference only; the queued message lives on until the
        // consumer takes it.
        ping->Release();
      }
    });
  // Joined before the drain, because a wait that stops when the queue is empty could return
  // between two puts and count short.
  for (std::thread& producer : producers) producer.join();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), producerCount * kPerProducer);
  ASSERT_EQ(QELTraceStop(), 0);
  // Put and delivered after the stop. With 3 producers, a trace of it in the file would make 601
  // flows where exactly 600 are asserted below.
  auto* late = new Ping;
  EXPECT_EQ(queue.PutMsg(late), 0);
  late->Release();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 1);

  Flows flows;
  ASSERT_NO_FATAL_FAILURE(ReadFlows(_path, &flows));
  const long consumer = static_cast<long>(::gettid());
  ASSERT_EQ(flows.startedOn.size(), static_cast<std::size_t>(producerCount * kPerProducer));
  ASSERT_EQ(flows.endedOn.size(), flows.startedOn.size());
  for (const auto& [id, tid] : flows.startedOn) {
    EXPECT_NE(tid, consumer) << "flow " << id;
    EXPECT_EQ(flows.endedOn[id], consumer) << "flow " << id;
    EXPECT_EQ(flows.ends[id], 1) << "flow " << id;
  }
  // No event may have been dropped for want of room, at 24 producers either.
  EXPECT_EQ(flows.dropped, 0u);
}

// Messages that are taken out rather than delivered, or never taken, end
// their flows where they go, once each.
struct TakenOutCase {
  const char* name;
  // Takes the pointer by reference so that a case that deletes the queue can also null the test's
  // pointer.
  std::function<void(QELThrMessageQueue*&)> takeOut;
  // The label under which the file reports the flow's end; the test looks up endsAt with it, so it
  // must match the tracer's text exactly.
  const char* at;
};

const TakenOutCase kTakenOutCases[] = {
    {"GetFirstMessage",
     [](QELThrMessageQueue*& q) {
       // Each call removes one message and null means empty, so five messages take six calls.
       while (q->GetFirstMessage()) {
       }
     },
     "taken by GetFirstMessage"},
    {"GetLastMessage",
     [](QELThrMessageQueue*& q) {
       while (q->GetLastMessage()) {
       }
     },
     "taken by GetLastMessage"},
    {"GetMessages",
     [](QELThrMessageQueue*& q) {
       int count = 0;
       // The caller owns what comes back: a reference to each message, released one by one, and
       // the array itself, which goes back through free and not delete.
       QELThrMessage** messages = q->GetMessages(&count);
       for (int i = 0; i < count; ++i) messages[i]->Release();
       std::free(messages);
     },
     "taken by GetMessages"},
    {"Destroyed",
     [](QELThrMessageQueue*& q) {
       delete q;
       // Nulled because the test deletes the pointer again at its end, where deleting null does
       // nothing.
       q = nullptr;
     },
     "dropped with its queue"},
};

class TakenOutTest : public TraceTest, public testing::WithParamInterface<TakenOutCase> {};

INSTANTIATE_TEST_SUITE_P(Flows, TakenOutTest, testing::ValuesIn(kTakenOutCases),
                         [](const testing::TestParamInfo<TakenOutCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_P(TakenOutTest, AMessageTakenOutEndsItsFlowOnce) {
  constexpr int kMessages = 5;
  auto* queue = new QELThrMessageQueue("taken-out");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  for (int i = 0; i < kMessages; ++i) {
    auto* ping = new Ping;
    EXPECT_EQ(queue->PutMsg(ping), 0);
    ping->Release();
  }
  // Must happen while the trace still runs, or the flows' ends would not be recorded.
  GetParam().takeOut(queue);
  ASSERT_EQ(QELTraceStop(), 0);
  delete queue;

  Flows flows;
  ASSERT_NO_FATAL_FAILURE(ReadFlows(_path, &flows));
  EXPECT_EQ(flows.startedOn.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [id, tid] : flows.startedOn) EXPECT_EQ(flows.ends[id], 1) << "flow " << id;
  // All five ends must carry this case's label; with one end per flow checked above, none can have
  // ended in another way.
  EXPECT_EQ(flows.endsAt[GetParam().at], kMessages);
}

// Each thread that ended keeps what it recorded until the file is written:
// its puts are flows from its own track.
TEST_F(TraceTest, AThreadThatEndedKeepsItsEventsUntilTheFileIsWritten) {
  constexpr int kThreads = 50;
  QELThrMessageQueue queue("ended-producers");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  // Each thread is joined before the next starts, so all 50 have ended before the drain and the
  // stop, and their events must outlive them.
  for (int i = 0; i < kThreads; ++i)
    std::thread([&queue] {
      auto* ping = new Ping;
      EXPECT_EQ(queue.PutMsg(ping), 0);
      ping->Release();
    }).join();
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), kThreads);
  ASSERT_EQ(QELTraceStop(), 0);

  Flows flows;
  ASSERT_NO_FATAL_FAILURE(ReadFlows(_path, &flows));
  std::set<long> producers;
  for (const auto& [id, tid] : flows.startedOn) producers.insert(tid);
  EXPECT_EQ(flows.startedOn.size(), static_cast<std::size_t>(kThreads));
  // Counts distinct thread ids. This relies on the kernel not giving an ended thread's id to one
  // of the next few threads.
  EXPECT_EQ(producers.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(flows.dropped, 0u);
}

// The complete events of each thread in the file, and the events each
// says it dropped, by thread id.
struct Tracks {
  std::map<long, std::uint64_t> kept, dropped;
  std::uint64_t droppedInAll = 0;
};

// A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE. An
// event without a key gets the default and is passed over, and a thread that reports no drops
// counts as 0.
void ReadTracks(const std::string& path, Tracks* out) {
  nlohmann::json root;
  ASSERT_NO_FATAL_FAILURE(ParseTrace(path, &root));
  for (const nlohmann::json& e : root["traceEvents"]) {
    const long tid = e.value("tid", 0L);
    if (e.value("ph", "") == "X") ++out->kept[tid];
    if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name" && e.contains("args"))
      out->dropped[tid] = e["args"].value("dropped_events", std::uint64_t{0});
  }
  // The file's own total, kept apart from the per-thread numbers so that the test can compare the
  // two.
  out->droppedInAll = root["otherData"].value("dropped_events", std::uint64_t{0});
}

// The bound goes where the events are: while workers record a little and
// wait, the main thread records far more than the bound holds, and keeps
// most of the bound; every thread says how many of its events went.
TEST_F(TraceTest, TheThreadThatRecordsMostKeepsMostOfTheBound) {
  constexpr int kWorkers = 8;
  constexpr std::uint64_t kPerWorker = 100;
  constexpr std::uint64_t kOnMain = 40000;
  // Set before the start, so that the trace runs under it.
  const ScopedTraceBound bound("1");
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  std::atomic<int> recorded{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> workers;
  std::vector<long> workerTids(kWorkers);
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      // Each worker writes only its own element, and the main thread reads them after the join, so
      // no lock is needed.
      workerTids[w] = static_cast<long>(::gettid());
      for (std::uint64_t i = 0; i < kPerWorker; ++i)
        QELTraceComplete("test", "worker", QELTraceNow());
      // Counted after the worker's last event: the main thread begins only when all 800 worker
      // events are recorded. The workers then stay alive, so their tracks compete with the main
      // thread's for the bound.
      recorded.fetch_add(1);
      while (!release.load()) std::this_thread::yield();
    });
  while (recorded.load() < kWorkers) std::this_thread::yield();
  for (std::uint64_t i = 0; i < kOnMain; ++i) QELTraceComplete("test", "main", QELTraceNow());
  release.store(true);
  for (std::thread& worker : workers) worker.join();
  ASSERT_EQ(QELTraceStop(), 0);

  Tracks tracks;
  ASSERT_NO_FATAL_FAILURE(ReadTracks(_path, &tracks));
  const long self = static_cast<long>(::gettid());
  // 1048576 / 64 = 16384 events. The main thread must keep between 12288 and 16384 of its 40000,
  // and so drops at least 23616.
  constexpr std::uint64_t kBoundEvents = (1u << 20) / 64;
  EXPECT_GE(tracks.kept[self], kBoundEvents * 3 / 4);
  EXPECT_LE(tracks.kept[self], kBoundEvents);
  EXPECT_EQ(tracks.kept[self] + tracks.dropped[self], kOnMain);
  std::uint64_t dropped = tracks.dropped[self];
  for (const long tid : workerTids) {
    // A worker may lose events to the main thread, but kept and dropped must still add up to its
    // 100.
    EXPECT_EQ(tracks.kept[tid] + tracks.dropped[tid], kPerWorker) << "thread " << tid;
    dropped += tracks.dropped[tid];
  }
  EXPECT_EQ(tracks.droppedInAll, dropped);
}

// Names are the callers' bytes: each is cut on a character's boundary and
// written so that the file is valid UTF-8 JSON (Python's parser checks it
// when there is one), and reads back as the name, with U+FFFD for each
// byte that begins no character.
struct NameCase {
  const char* name;
  std::string recorded;
  std::string expected;
};

const std::string kReplacement = "\xef\xbf\xbd";

// The three cut cases are each 31 bytes long (29 + 2, 28 + 3, 27 + 4) and lose their last
// character whole, never part of it. In the invalid ones each bad byte is replaced by itself: the
// two bytes of Overlong give two replacements, while MissingContinuation replaces the lead byte
// and keeps the parenthesis after it.
const NameCase kNameCases[] = {
    {"CutInATwoByteCharacter", std::string(29, 'a') + "\xc3\xa9", std::string(29, 'a')},
    {"CutInAThreeByteCharacter", std::string(28, 'a') + "\xe2\x82\xac", std::string(28, 'a')},
    {"CutInAFourByteCharacter", std::string(27, 'a') + "\xf0\x9f\x98\x80", std::string(27, 'a')},
    {"WholeCharacters", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
     "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"QuoteAndBackslash", "a\"b\\c", "a\"b\\c"},
    {"ControlCharacters", "t\tn\nx\x01\x1f", "t\tn\nx\x01\x1f"},
    {"InvalidBytes", "bad\xff\xfe", "bad" + kReplacement + kReplacement},
    {"MissingContinuation", "\xc3(", kReplacement + "("},
    {"Overlong", "\xc0\xaf", kReplacement + kReplacement},
    {"Surrogate", "\xed\xa0\x80", kReplacement + kReplacement + kReplacement},
    {"BeyondTheLastCodePoint", "\xf4\x90\x80\x80",
     kReplacement + kReplacement + kReplacement + kReplacement},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase; without it a failure would print the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.name;
}

class TraceNameTest : public TraceTest, public testing::WithParamInterface<NameCase> {};

INSTANTIATE_TEST_SUITE_P(Names, TraceNameTest, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& param) {
                           return std::string(param.param.name);
                         });

void ExpectStrictJson(const std::string& path) {
#ifdef PYTHON3_PATH
  // The parser exits with a nonzero status when the bytes are not strict UTF-8 or not JSON. Both
  // paths stand in single quotes for the shell, so neither may contain one.
  const std::string check = std::string("'") + PYTHON3_PATH +
                            "' -c 'import json,sys; json.load(open(sys.argv[1], "
                            "encoding=\"utf-8\", errors=\"strict\"))' '" +
                            path + "'";
  EXPECT_EQ(std::system(check.c_str()), 0) << "Python's parser refuses " << path;
#else
  (void)path;
#endif
}

// Through a complete event of the caller's, and a queue's name on a put.
TEST_P(TraceNameTest, ANameIsCutOnACharacterBoundaryAndWrittenAsValidUtf8Json) {
  QELThrMessageQueue queue(GetParam().recorded.c_str());
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  QELTraceComplete("names", GetParam().recorded.c_str(), QELTraceNow());
  auto* ping = new Ping;
  EXPECT_EQ(queue.PutMsg(ping), 0);
  ping->Release();
  // Stopped before the drain, so that the file holds the put and nothing of the delivery.
  ASSERT_EQ(QELTraceStop(), 0);
  EXPECT_EQ(queue.WaitFromThrMessageQ(0, 0, QELMsgQStopWhenEmpty), 1);

  ExpectStrictJson(_path);
  nlohmann::json root;
  ASSERT_NO_FATAL_FAILURE(ParseTrace(_path, &root));
  // The caller's event and the put's slice bear the same name, and only the category tells them
  // apart. A category that never came up reads as 0 and fails the check.
  std::map<std::string, int> slices;  // by category
  for (const nlohmann::json& e : root["traceEvents"])
    if (e.value("ph", "") == "X" && e.value("name", "") == GetParam().expected)
      ++slices[e.value("cat", "")];
  EXPECT_EQ(slices["names"], 1);
  EXPECT_EQ(slices["thread message"], 1) << "the put's slice, named after its queue";
}

// A thread's name is its own bytes too.
TEST_F(TraceTest, AThreadNameOfAnyBytesIsWrittenAsValidUtf8Json) {
  ASSERT_EQ(QELTraceStart(_path.c_str()), 0);
  long tid = 0;
  std::thread([&tid] {
    tid = static_cast<long>(::gettid());
    // Seven bytes, within the 15 that Linux allows a thread name. A failed ASSERT leaves only this
    // lambda, and the name check at the end would then fail as well.
    ASSERT_EQ(pthread_setname_np(pthread_self(), "odd\xff\"\x01\xc3"), 0);
    // Recorded after the name is set. The thread is gone before the stop, so its name has to be
    // picked up while it still lives.
    QELTraceComplete("names", "named", QELTraceNow());
  }).join();
  ASSERT_EQ(QELTraceStop(), 0);

  ExpectStrictJson(_path);
  nlohmann::json root;
  ASSERT_NO_FATAL_FAILURE(ParseTrace(_path, &root));
  std::string name;
  for (const nlohmann::json& e : root["traceEvents"])
    if (e.contains("args") && e.value("name", "") == "thread_name" && e.value("tid", 0L) == tid)
      name = e["args"].value("name", "");
  // The lone 0xff and the unfinished 0xc3 at the end are replaced; the quote and the control
  // character come back unchanged.
  EXPECT_EQ(name, "odd" + kReplacement + "\"\x01" + kReplacement);
}

// A file that cannot be had is named on standard error, with the reason,
// once: at the start when it cannot be opened, at the stop when it cannot
// be written whole.
struct FileFaultCase {
  const char* name;
  // A function, so that the path is worked out when the test runs and not while the static table
  // is built.
  std::function<std::string()> path;
  // Whether the start succeeds, which decides where the fault shows: false means the start fails
  // and reports, true that the stop does.
  bool opens;
  int error;
};

// On Linux /dev/full opens like any file but fails each write with ENOSPC, which puts the fault at
// the stop; the other two fail on opening.
const FileFaultCase kFileFaultCases[] = {
    {"MissingDirectory", [] { return std::string("/nonexistent-directory/trace.json"); }, false,
     ENOENT},
    {"Directory", [] { return std::filesystem::temp_directory_path().string(); }, false, EISDIR},
    {"FullDevice", [] { return std::string("/dev/full"); }, true, ENOSPC},
};

void PrintTo(const FileFaultCase& c, std::ostream* out) {
  *out << c.name;
}

class TraceFileFaultTest : public TraceTest, public testing::WithParamInterface<FileFaultCase> {};

INSTANTIATE_TEST_SUITE_P(Files, TraceFileFaultTest, testing::ValuesIn(kFileFaultCases),
                         [](const testing::TestParamInfo<FileFaultCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_P(TraceFileFaultTest, AFileThatCannotBeHadIsNamedOnStandardErrorOnce) {
  const std::string path = GetParam().path();
  testing::internal::CaptureStderr();
  const int started = QELTraceStart(path.c_str());
  // Gives the stop something to write when the file did open.
  if (started == 0) QELTraceComplete("test", "event", QELTraceNow());
  // Called even after a failed start, where it must return -1 without a word: the captured text is
  // compared whole, so a second message would fail the test.
  const int stopped = QELTraceStop();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(started, GetParam().opens ? 0 : -1);
  EXPECT_EQ(stopped, -1);
  const std::string reason = std::strerror(GetParam().error);
  EXPECT_EQ(said, GetParam().opens ? "trace: could not write '" + path + "' whole: " + reason + "\n"
                                   : "trace: cannot open '" + path + "': " + reason + "\n");
}

#endif  // QEL_NO_TRACE_POINTS

}  // namespace
