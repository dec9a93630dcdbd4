// mtmq run: one real session of the library. Workers put thread messages
// into a main-thread queue and post typed messages; a backbone peer sends
// framed messages over a socket pair; the main loop delivers everything,
// while the application turns busy now and then so that some thread
// messages are deferred. With --capture the session is recorded.
//
// RunCommand reads as the run's steps, each a member of RunSession, which
// owns what they share: the options, the capture's set-up, the session
// (application, queues, sinks, callbacks), the producers (the workers'
// threads and the backbone peer), the pump, the tally of the table's rows,
// the teardown, the capture's check and the summary.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "QELApplication.h"
#include "QELBBRecordCmd.h"
#include "QELBackBone.h"
#include "QELMainThreadMessageQueue.h"
#include "QELMsgQNotification.h"
#include "QELNotifier.h"
#include "QELRecord.h"
#include "QELThrMsgRecord.h"
#include "QELTrace.h"
#include "ZYNSysMainThreadMsgQ.h"
#include "diagnostic_capture.h"
#include "help.h"
#include "mtmq.h"
#include "options.h"
#include "progress.h"
#include "run_capture.h"
#include "session.h"

namespace {

// Thread messages (and as many typed ones) a worker may have on their way:
// the producers wait for the main thread rather than fill the memory.
constexpr long kWindow = 1024;

// The signal that interrupted the run, or 0. Written by the handler, read
// by every thread. Memory ordering: relaxed; it publishes nothing but
// itself, and each reader only stops sooner or later.
std::atomic<int> gInterrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int signal) {
  gInterrupted.store(signal, std::memory_order_relaxed);
}

// Set by the main thread when a thread of the run cannot be made: the
// producers already running stop as they do when the run is interrupted.
// Memory ordering: relaxed, as for gInterrupted.
std::atomic<bool> gAbandoned{false};
// Set by a producer that could not make a message: memory ran out, and the
// producers stop as above. Memory ordering: relaxed, as for gInterrupted.
std::atomic<bool> gOutOfMemory{false};

// Whether the producers stop. Any thread.
bool Stopping() {
  return gInterrupted.load(std::memory_order_relaxed) != 0 ||
         gAbandoned.load(std::memory_order_relaxed) || gOutOfMemory.load(std::memory_order_relaxed);
}

const char* const kTypeNames[] = {"Alpha", "Beta", "Gamma"};
const char kQueueName[] = "mtmq.thread";

struct Options {
  int workers = 4;
  long messages = 100000;
  long backbone = 10000;
  std::string capture;
  std::string trace;  // the trace's file, empty for none
  bool quiet = false;
};

// Each worker's count of its messages handled by the main thread, thread
// and typed ones alike, which paces the worker. Memory ordering: relaxed;
// the counts publish nothing, they only hold a worker back.
using Handled = std::vector<std::atomic<long>>;

// Main thread state of the thread-message path.
struct ThreadPath {
  std::vector<SequenceCheck> perWorker;
  Handled* handled = nullptr;
  LatencyHistogram latencies;
  long deferred = 0;
  long delivered = 0;
  Checksum checksum;  // over the bytes of each message, in delivery order
  bool capture = false;
};

// Destination of the main-thread queue.
class ThreadSink : public QELCommand {
 public:
  explicit ThreadSink(ThreadPath& path) : QELCommand(nullptr, nullptr), _path(path) {}
  QELNotifPropagationMode AnalyseNotification(QELCommand* /*from*/,
                                              QELNotification* notification) override {
    auto* single = static_cast<QELMsgQSingleMsgNotif*>(notification);
    auto* m = static_cast<MtmqMessage*>(single->_message.GetPointer());
    if (!m) return 1;
    _path.latencies.Add(NowNs() - m->sentNs);
    if (m->producer < _path.perWorker.size()) {
      _path.perWorker[m->producer].Arrive(m->seq);
      (*_path.handled)[m->producer].fetch_add(1, std::memory_order_relaxed);
    }
    m->delivered = true;
    _path.deferred += m->putOff;
    ++_path.delivered;
    char* bytes = nullptr;
    std::uint32_t size = 0;
    if (m->StreamToBuffer(&bytes, &size) == 0) _path.checksum.Add(bytes, size);
    std::free(bytes);
    if (_path.capture) ThrMsgRecordLogWait(m, kQueueName);
    return 1;
  }

 private:
  ThreadPath& _path;
};

// Raises the busy count until the end of the turn. Its end-of-turn
// subscription is made before the messages of the pulse are deferred, so it
// runs first: it lowers the count, and the deferred messages are handed
// back in that same phase, before the next turn drains newer ones, so each
// worker's messages keep their order.
struct BusyPulse {
  QELNotifier notifier;
  QELCommand* command = nullptr;
  long pulses = 0;

  void Start() {
    notifier._busyCount = 1;
    ++pulses;
    QELApplication::MainApplication()->Subscribe(QELApplication::EndOfTurn, command, this,
                                                 &BusyPulse::End, nullptr);
  }
  static void End(QELCommand* command, int kind, void* data) {
    static_cast<BusyPulse*>(data)->notifier._busyCount = 0;
    QELApplication::MainApplication()->RemoveSubscribe(kind, command);
  }
};

// A main-thread queue that turns the application busy now and then, and
// marks the messages it has to put off. Every `interval` messages a pulse
// starts and defers the next `deferrals`; then the handler stops the drain,
// and the rest wait, in order, for the next turn.
class SessionQueue : public QELMainThreadMessageQueue {
 public:
  SessionQueue(BusyPulse& pulse, long total)
      : QELMainThreadMessageQueue(kQueueName),
        _pulse(pulse),
        _interval(std::clamp(total / 100, 100L, 100 * kWindow)),
        _deferrals(std::max(1L, _interval / 20)) {}
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    if (_pulse.notifier._busyCount == 0 && ++_sincePulse >= _interval) {
      _sincePulse = 0;
      _left = _deferrals;
      _pulse.Start();
    }
    const bool busy = _pulse.notifier._busyCount != 0 && message.GetPointer();
    auto* m = static_cast<MtmqMessage*>(message.GetPointer());
    const QELMsgQLoopControl control = QELMainThreadMessageQueue::MessageHandler(message);
    // Not delivered by the call: deferred while busy, or held behind the
    // messages deferred before it.
    if (m && !m->delivered) ++m->putOff;
    return busy && --_left <= 0 ? QELMsgQStop : control;
  }

 private:
  BusyPulse& _pulse;
  const long _interval;
  const long _deferrals;
  long _sincePulse = 0;
  long _left = 0;
};

struct TypedMessage : ZYNSysMainThreadMsgQ::Message {
  TypedMessage(const char* type, std::uint32_t from, std::uint32_t number, long taken)
      : Message(type), producer(from), seq(number), ticket(taken) {}
  const std::uint32_t producer;
  const std::uint32_t seq;  // within this producer and type
  const long ticket;        // global order of posting
};

// A typed callback that checks each producer's order; it paces the
// producers when `handled` is given.
struct TypedSink : ZYNSysMainThreadMsgQ::Callback {
  TypedSink(int workers, const char* name, Handled* paced)
      : label(name), checks(static_cast<std::size_t>(workers)), handled(paced) {}
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
    auto* m = static_cast<TypedMessage*>(message.Get());
    checks[m->producer].Arrive(m->seq);
    if (handled) (*handled)[m->producer].fetch_add(1, std::memory_order_relaxed);
    ++received;
    if (m->ticket > maxTicket) maxTicket = m->ticket;
    if (onHalf && received * 2 >= halfOf) std::exchange(onHalf, nullptr)();
  }
  std::string label;
  // Runs once, inside the delivery that brings `received` to half of `halfOf`.
  std::function<void()> onHalf;
  long halfOf = 0;
  std::vector<SequenceCheck> checks;
  Handled* handled;
  long received = 0;
  long maxTicket = 0;
};

// The backbone path: frames of [size][seq, payload] over a socket pair.
// While a trace runs, each frame is a flow from the peer's write to the
// read that completes it, keyed by its sequence number.
constexpr const char kBackBoneTrace[] = "backbone";
std::uint64_t BackBoneTraceKey(std::uint32_t seq) {
  return static_cast<std::uint64_t>(seq) + 1;
}

struct BackBonePath {
  int fd = -1;
  QELCommand* command = nullptr;
  std::vector<char> pending;
  SequenceCheck check;
  long frames = 0;  // read whole
  Checksum checksum;
  bool closed = false;
  bool capture = false;

  static void OnReadable(QELCommand* /*command*/, int fd, void* data) {
    auto* self = static_cast<BackBonePath*>(data);
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // After the read: the frames it completes were all sent before it.
    const std::int64_t began = QELTraceActive() ? QELTraceNow() : 0;
    std::vector<std::uint64_t> arrived;  // the frames' trace keys, while a trace runs
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      BackBoneRmvCB(fd, self->command);
      self->closed = true;
      return;
    }
    self->pending.insert(self->pending.end(), chunk, chunk + n);
    std::size_t at = 0;
    while (self->pending.size() - at >= 4) {
      std::uint32_t size = 0;
      std::memcpy(&size, self->pending.data() + at, 4);
      if (self->pending.size() - at - 4 < size) break;
      char* frame = self->pending.data() + at + 4;
      std::uint32_t seq = 0;
      std::memcpy(&seq, frame, 4);
      self->check.Arrive(seq);
      ++self->frames;
      if (began != 0) arrived.push_back(BackBoneTraceKey(seq));
      self->checksum.Add(frame, size);
      if (self->capture)
        BBRecordLogWait(const_cast<char*>(kBackBoneClass), frame, static_cast<int>(size));
      at += 4 + size;
    }
    self->pending.erase(self->pending.begin(), self->pending.begin() + static_cast<long>(at));
    if (began != 0)
      QELTraceComplete(kBackBoneTrace, "frames read", began, arrived.data(), arrived.size());
  }
};

// Sends messages 0..count-1, or fewer when the producers stop; gives
// how many were sent whole.
long SendBackBone(int fd, long count) {
  long seq = 0;
  for (; seq < count && !Stopping(); ++seq) {
    std::vector<char> frame = BackBonePayload(static_cast<std::uint32_t>(seq));
    const auto size = static_cast<std::uint32_t>(frame.size());
    frame.insert(frame.begin(), reinterpret_cast<const char*>(&size),
                 reinterpret_cast<const char*>(&size) + 4);
    if (QELTraceActive())
      QELTraceFlowBegin(kBackBoneTrace, "frame sent",
                        BackBoneTraceKey(static_cast<std::uint32_t>(seq)));
    for (std::size_t done = 0; done < frame.size();) {
      const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return seq;
      done += static_cast<std::size_t>(n);
    }
  }
  return seq;
}

// How many of a worker's first `put` messages are of type `t`.
long OfType(long put, std::size_t t) {
  return (put - static_cast<long>(t) + 2) / 3;
}

// Nothing arrived for this long: the run is stalled, and ends.
constexpr std::int64_t kStallNs = 10'000'000'000;

// Reads the command line into `o`. Gives the status that ends the command
// (0 after --help, 2 for words it refuses), or nothing when the run goes on.
std::optional<int> ReadOptions(const Args& args, Options& o) {
  const CommandLine line = ReadCommandLine("run", args,
                                           {{"workers", 0, true},
                                            {"messages", 0, true},
                                            {"backbone", 0, true},
                                            {"capture", 0, true},
                                            {"trace", 0, true},
                                            {"quiet", 0, false}});
  if (!line.error.empty()) return Fail(line.error);
  if (line.help) {
    std::fputs(kRunHelp, stdout);
    return 0;
  }
  if (!line.operands.empty())
    return Fail("run: unexpected '" + line.operands[0] + "' (see mtmq run --help)");
  for (const auto& [name, value] : line.options) {
    const std::string option = "--" + name;
    long v = 0;
    std::string refused;
    if (name == "workers") {
      refused = ParseCount(option, value, 1, 64, v);
      o.workers = static_cast<int>(v);
    } else if (name == "messages") {
      refused = ParseCount(option, value, 0, 100000000, v);
      o.messages = v;
    } else if (name == "backbone") {
      refused = ParseCount(option, value, 0, 100000000, v);
      o.backbone = v;
    } else if (name == "quiet") {
      o.quiet = true;
    } else if (value.empty()) {
      refused = option +
                (name == "trace" ? " must name a file, got ''" : " must name a directory, got ''");
    } else {
      (name == "trace" ? o.trace : o.capture) = value;
    }
    if (!refused.empty()) return Fail("run: " + refused);
  }
  return std::nullopt;
}

// One run, from its capture's set-up to its summary: what its steps share.
// RunCommand calls each step once, in the order they are declared; a step
// that can end the run gives the status it ends with, or nothing when the
// run goes on. Main thread only, but for the members marked "any thread",
// which the producers' threads reach too.
//
// The members are declared in the order the run makes them, so that
// whichever step the run ends at, they go in the reverse order, as the
// library expects: the sinks, the paths and the busy pulse before the
// application, and the application before the manifest's room, the record
// and the traces.
struct RunSession {
  explicit RunSession(const Options& options)
      : o(options),
        capture(!o.capture.empty()),
        threadMessages(static_cast<long>(o.workers) * o.messages),
        manifestFile(o.capture),
        handled(static_cast<std::size_t>(o.workers)),
        put(static_cast<std::size_t>(o.workers), 0),
        producing{o.workers + 1} {}
  RunSession(const RunSession&) = delete;
  RunSession& operator=(const RunSession&) = delete;

  std::optional<int> SetUpCapture();
  std::optional<int> StartSession();
  void StartProducers();
  void Pump();
  void JoinProducers();
  void EndDeferrals();
  void Tally();
  void TearDown();
  void StopTrace();
  void CheckCapture();
  int Summary() const;

  // Ends a run that could not start: once the manifest of the start is
  // written, every way the run ends writes its outcome there.
  int FailToStart(const std::string& why);
  // The body of worker `w`'s thread, and of the backbone peer's.
  void Produce(int w);
  void SendFromPeer();
  // Whether the producers have stopped and everything they sent has arrived.
  bool AllArrived() const;
  // What the typed callbacks that stay registered received.
  long TypedReceived() const;
  // Why the run did not run as asked, if it did not. Once the producers
  // are joined.
  std::string RunFault() const;

  const Options o;  // any thread
  const bool capture;
  const long threadMessages;

  // The library's lines go to the capture's trace file until `traces` is
  // reset.
  std::unique_ptr<TraceRedirect> traces;
  std::unique_ptr<QELRecord> record;
  Manifest manifest;
  ManifestFile manifestFile;

  std::optional<QELApplication> app;
  BusyPulse pulse;
  Handled handled;  // any thread
  ThreadPath threads;
  SessionQueue* queue = nullptr;          // any thread; deleted by the teardown
  ThreadSink* sink = nullptr;             // handed to the cleaner by the teardown
  ZYNSysMainThreadMsgQ* typed = nullptr;  // any thread
  // The typed callbacks: Alpha's, Beta's and Gamma's, and a second one of
  // Gamma's that is unregistered half-way.
  std::vector<ZYNSysSharedPtr<TypedSink>> sinks;
  std::atomic<long> ticket{0};  // the typed messages' tickets taken; any thread
  long unregisteredAfter = -1;  // the last ticket taken when the callback was gone
  BackBonePath backbone;
  int pair[2] = {-1, -1};  // the backbone's ends: the main thread reads [0], the peer writes [1]

  // What each producer sent, written once it stops; `producing` tells the
  // main thread when all have. Memory ordering: a producer writes its count,
  // then lowers `producing` with release; the main thread reads the counts
  // after it has seen 0 with acquire.
  std::vector<long> put;
  long backboneSent = 0;
  std::atomic<int> producing;
  std::int64_t start = 0;
  std::vector<std::thread> workers;
  std::thread peer;
  std::string threadFault;  // why a thread could not be made

  std::int64_t elapsedNs = 0;  // from the producers' start to the end of the pump
  bool stalled = false;
  int interrupted = 0;  // the signal that interrupted the run, or 0

  std::vector<PathRow> rows;
  bool sound = false;        // every row holds what its path must
  long backboneArrived = 0;  // the backbone row's delivered count, which the manifest records

  bool traceLost = false;    // the trace could not be written whole
  std::string captureFault;  // why the capture is not whole; empty when it is
};

int RunSession::FailToStart(const std::string& why) {
  traces.reset();
  std::string fault = why;
  if (capture) {
    manifest["status"] = "failed";
    if (const std::string error = manifestFile.Write(manifest); !error.empty())
      fault += "; " + error;
  }
  return Fail("run: " + fault);
}

// Readies the capture directory and starts recording into it, when the run
// captures. Nothing is written before the capture is known to fit.
std::optional<int> RunSession::SetUpCapture() {
  // A journal past the file-size limit must fail its writes, not end the run.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!capture) return std::nullopt;
  const std::string& dir = o.capture;
  if (const std::string refused = CaptureDoesNotFit(dir, threadMessages, o.backbone);
      !refused.empty())
    return Fail("run: " + refused);
  if (const std::string unusable = MakeCaptureDirectory(dir); !unusable.empty())
    return Fail("run: " + unusable);
  std::string removed;
  const std::string notRemoved = RemoveEarlierCapture(dir, removed);
  if (!removed.empty())
    std::fprintf(stderr, "mtmq: run: removed the files of an earlier capture from %s: %s\n",
                 dir.c_str(), removed.c_str());
  if (!notRemoved.empty()) return Fail("run: " + notRemoved);
  manifest["status"] = "running";
  manifest["workers"] = std::to_string(o.workers);
  manifest["workers.messages"] = std::to_string(o.messages);
  manifest["backbone.messages"] = std::to_string(o.backbone);
  manifest["thread.queue"] = kQueueName;
  // Without the room for the last write, the manifest stays "running"
  // with no journal, which replay refuses.
  std::string error = manifestFile.Write(manifest);
  if (error.empty()) error = manifestFile.KeepRoom();
  if (!error.empty()) return Fail("run: " + error);
  // The journals decide at their first use, from the environment.
  setenv("QELRECORDCAPTURE", dir.c_str(), 1);
  setenv("QELThrMsgRecord", "1", 1);
  unsetenv("QELRECORDREPLAY");
  traces = std::make_unique<TraceRedirect>(dir + "/trace.log");
  if (!traces->Error().empty())
    return FailToStart("cannot write " + dir + "/trace.log: " + traces->Error());
  record = std::make_unique<QELRecord>(QELRecord::Capture);
  QELRecord::Install(record.get());
  return std::nullopt;
}

// The application, the main-thread queue and its sink, the typed callbacks
// and the backbone's socket pair; interruptions are caught from here on.
std::optional<int> RunSession::StartSession() {
  struct sigaction onInterrupt {};
  onInterrupt.sa_handler = &OnInterrupt;
  onInterrupt.sa_flags = SA_RESETHAND;  // a second one ends the process at once
  sigaction(SIGINT, &onInterrupt, nullptr);
  sigaction(SIGTERM, &onInterrupt, nullptr);

  app.emplace("mtmq");
  // Stopped once everything sent was delivered; an interrupted run gets
  // there too, so its trace is whole.
  if (!o.trace.empty() && QELTraceStart(o.trace.c_str()) != 0)
    return FailToStart("cannot trace to '" + o.trace + "'" +
                       (QELTraceActive() ? ": a trace already runs (QEL_TRACE)" : ""));
  InstallQELMainThreadMessageQueue();
  pulse.command = new QELCommand(nullptr, nullptr);
  QELNotifier::QELAppInt = &pulse.notifier;

  threads.capture = capture;
  threads.handled = &handled;
  threads.perWorker.resize(static_cast<std::size_t>(o.workers));
  queue = new SessionQueue(pulse, threadMessages);
  sink = new ThreadSink(threads);
  queue->SetDestinationCommand(sink);
  if (queue->ReactFromMainLoop() != 0)
    return FailToStart("the queue cannot react from the main loop");

  typed = ZYNSysMainThreadMsgQ::Instance();
  if (!typed) return FailToStart("the typed queue cannot be made");
  auto makeSink = [this](const char* label, Handled* paced) {
    return ZYNSysSharedPtr<TypedSink>(new TypedSink(o.workers, label, paced));
  };
  sinks = {makeSink("typed Alpha", &handled), makeSink("typed Beta", &handled),
           makeSink("typed Gamma", &handled), makeSink("typed Gamma, dropped", nullptr)};
  for (std::size_t i = 0; i < sinks.size(); ++i)
    typed->RegisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(sinks[i]),
                      kTypeNames[i < 3 ? i : 2]);
  // Half-way through the Gamma messages, their second callback goes, from
  // inside a delivery, while the workers still post.
  sinks[2]->halfOf = static_cast<long>(o.workers) * OfType(o.messages, 2);
  sinks[2]->onHalf = [this] {
    typed->UnregisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(sinks[3]), "Gamma");
    unregisteredAfter = ticket.load();
  };

  backbone.capture = capture;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return FailToStart(std::string("cannot make the backbone socket pair: ") +
                       std::strerror(errno));
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  backbone.fd = pair[0];
  BackBoneAddCB(pair[0], &backbone, &BackBonePath::OnReadable, &backbone.command);
  return std::nullopt;
}

// The workers' threads, then the backbone peer's. When a thread cannot be
// made, those made stop as on an interruption, and what they sent is still
// delivered before the run ends with the reason; the threads never made
// count as stopped, and the backbone's end is closed in the peer's place,
// as the peer is made last.
void RunSession::StartProducers() {
  start = NowNs();
  try {
    for (int w = 0; w < o.workers; ++w) workers.emplace_back([this, w] { Produce(w); });
    peer = std::thread([this] { SendFromPeer(); });
  } catch (const std::system_error& e) {
    threadFault = e.code().message();
    gAbandoned.store(true, std::memory_order_relaxed);
    close(pair[1]);
    producing.fetch_sub(o.workers - static_cast<int>(workers.size()) + 1,
                        std::memory_order_release);
  }
}

// Worker `w`'s thread.
void RunSession::Produce(int w) {
  const auto me = static_cast<std::size_t>(w);
  std::uint32_t typeSeq[3] = {0, 0, 0};
  long i = 0;
  for (; i < o.messages && !Stopping(); ++i) {
    while (2 * i - handled[me].load(std::memory_order_relaxed) >= 2 * kWindow && !Stopping())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The thread message's class allocates without throwing (null when
    // memory runs out), and so does the typed one here.
    auto* m =
        new MtmqMessage(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(i), NowNs());
    if (!m) {
      gOutOfMemory.store(true, std::memory_order_relaxed);
      break;
    }
    queue->PutMsg(m);
    m->Release();
    const int type = static_cast<int>(i % 3);
    const long t = ticket.fetch_add(1) + 1;
    auto* posted = new (std::nothrow)
        TypedMessage(kTypeNames[type], static_cast<std::uint32_t>(w), typeSeq[type]++, t);
    if (!posted) {
      gOutOfMemory.store(true, std::memory_order_relaxed);
      break;
    }
    typed->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(posted));
  }
  put[me] = i;
  producing.fetch_sub(1, std::memory_order_release);
}

// The backbone peer's thread.
void RunSession::SendFromPeer() {
  backboneSent = SendBackBone(pair[1], o.backbone);
  close(pair[1]);
  producing.fetch_sub(1, std::memory_order_release);
}

bool RunSession::AllArrived() const {
  if (producing.load(std::memory_order_acquire) != 0 || !backbone.closed) return false;
  long threadTotal = 0;
  for (const long n : put) threadTotal += n;
  return threads.delivered >= threadTotal && TypedReceived() >= threadTotal;
}

long RunSession::TypedReceived() const {
  return sinks[0]->received + sinks[1]->received + sinks[2]->received;
}

// Turns of the loop until everything sent has arrived, with the progress
// line; a run where nothing arrives for kStallNs stops there.
void RunSession::Pump() {
  // Each thread message is posted as a typed one too.
  Progress progress(Progress::FormFor(o.quiet), 2 * threadMessages + o.backbone, start);
  long lastCount = -1;
  std::int64_t lastChange = start;
  while (!AllArrived()) {
    app->ProcessEvents(100);
    const std::int64_t now = NowNs();
    const long delivered = threads.delivered + TypedReceived() + backbone.frames;
    const long count = delivered + (backbone.closed ? 1 : 0);
    if (count != lastCount) {
      lastCount = count;
      lastChange = now;
    } else if (now - lastChange > kStallNs) {
      stalled = true;
      break;
    }
    progress.Update(delivered, now);
  }
  elapsedNs = NowNs() - start;
  progress.End();
}

void RunSession::JoinProducers() {
  for (auto& t : workers) t.join();
  if (peer.joinable()) peer.join();
  interrupted = gInterrupted.load(std::memory_order_relaxed);
}

// Lets the last deferral records end before the queue goes.
void RunSession::EndDeferrals() {
  pulse.notifier._busyCount = 0;
  for (int i = 0; i < 1000 && app->SubscriptionCount() > 0; ++i) app->ProcessEvents(0);
}

// The table's rows, each path's arrivals against what its producers sent.
void RunSession::Tally() {
  const auto workerCount = static_cast<std::size_t>(o.workers);
  PathRow threadRow{"thread messages"};
  for (std::size_t w = 0; w < workerCount; ++w) threads.perWorker[w].AddTo(threadRow, put[w]);
  threadRow.note = Count(threads.deferred) + " deferred";
  rows.push_back(threadRow);
  sound = !stalled && threadRow.Sound();
  for (std::size_t i = 0; i < 3; ++i) {
    PathRow row{sinks[i]->label};
    for (std::size_t w = 0; w < workerCount; ++w) sinks[i]->checks[w].AddTo(row, OfType(put[w], i));
    sound = sound && row.Sound();
    rows.push_back(row);
  }
  // The dropped callback may miss what came after it was unregistered, but
  // must never see a message posted after UnregisterCB returned.
  PathRow dropped{sinks[3]->label};
  for (std::size_t w = 0; w < workerCount; ++w)
    sinks[3]->checks[w].AddTo(dropped, OfType(put[w], 2));
  const bool lateDelivery = unregisteredAfter >= 0 && sinks[3]->maxTicket > unregisteredAfter;
  dropped.note = lateDelivery ? "RECEIVED A MESSAGE POSTED AFTER IT WAS UNREGISTERED"
                              : "unregistered half-way; nothing posted later reached it";
  // Missing the rest is what unregistering is for.
  dropped.dropped = std::exchange(dropped.lost, 0);
  sound = sound && !lateDelivery && dropped.duplicated == 0 && dropped.outOfOrder == 0;
  rows.push_back(dropped);
  PathRow backboneRow{"backbone"};
  backbone.check.AddTo(backboneRow, backboneSent);
  sound = sound && backboneRow.Sound();
  backboneArrived = backboneRow.delivered;
  rows.push_back(backboneRow);
}

// Teardown, in the order the library expects.
void RunSession::TearDown() {
  for (std::size_t i = 0; i < 3; ++i)
    typed->UnregisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(sinks[i]), kTypeNames[i]);
  queue->CeaseReactingFromMainLoop();
  delete queue;
  QELCleaner::DeleteOnTransactionEnd(sink);
  QELCleaner::DeleteOnTransactionEnd(pulse.command);
  app->ProcessEvents(0);
  QELNotifier::QELAppInt = nullptr;
  close(pair[0]);
}

void RunSession::StopTrace() {
  traceLost = !o.trace.empty() && QELTraceStop() != 0;
  if (traceLost)
    std::fprintf(stderr, "mtmq: run: the trace could not be written whole to '%s'\n",
                 o.trace.c_str());
}

std::string RunSession::RunFault() const {
  return !threadFault.empty() ? "cannot start a thread: " + threadFault
         : gOutOfMemory.load(std::memory_order_relaxed)
             ? std::string("out of memory: a producer could not make its messages")
             : std::string();
}

// Reads the journals back and writes how the run ended into the manifest,
// when the run captures. The journals are closed now, not at exit, so that
// they are read back whole: the library's writers do not test their writes.
void RunSession::CheckCapture() {
  if (!capture) return;
  CloseRoot(0);
  CloseThrMsgRoot(0);
  const bool tracesLost = traces->Lost();
  traces.reset();
  const std::string& dir = o.capture;
  for (const std::string& fault :
       {JournalShortfall(dir + "/BBRecord.xml", backboneArrived, "backbone messages"),
        JournalShortfall(dir + "/ThrMsgRecord.xml", threads.delivered, "thread messages"),
        TraceFault(dir + "/trace.log"),
        std::string(tracesLost ? dir + "/trace.log: the record traces could not all be written"
                               : "")})
    if (!fault.empty()) captureFault += (captureFault.empty() ? "" : "; ") + fault;
  manifest["status"] = !RunFault().empty() || !captureFault.empty() ? "failed"
                       : interrupted                                ? "interrupted"
                                                                    : "finished";
  manifest["backbone.count"] = std::to_string(backboneArrived);
  manifest["backbone.checksum"] = std::to_string(backbone.checksum.Value());
  manifest["thread.count"] = std::to_string(threads.delivered);
  manifest["thread.checksum"] = std::to_string(threads.checksum.Value());
  if (const std::string error = manifestFile.Write(manifest); !error.empty())
    captureFault += (captureFault.empty() ? "" : "; ") + error;
}

// The table and the lines under it; the status is 0 only for a run that
// delivered everything it sent, once each and in order, and wrote whole
// what it was asked to.
int RunSession::Summary() const {
  // Nothing ran as asked: no table.
  if (const std::string runFault = RunFault(); !runFault.empty())
    return Fail("run: " + runFault + (captureFault.empty() ? "" : "; " + captureFault));

  std::printf("mtmq run: %d workers x %s messages, %s backbone messages, %s\n\n", o.workers,
              Count(o.messages).c_str(), Count(o.backbone).c_str(), Duration(elapsedNs).c_str());
  PrintTable(rows);
  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  const double rate = seconds > 0 ? 1 / seconds : 0;
  std::printf(
      "\nthread messages: %s messages/s; post to delivery p50 %s, p99 %s, max %s; %s busy "
      "pulses\n",
      Count(static_cast<long>(static_cast<double>(threads.delivered) * rate)).c_str(),
      Duration(threads.latencies.Percentile(0.50)).c_str(),
      Duration(threads.latencies.Percentile(0.99)).c_str(),
      Duration(threads.latencies.Max()).c_str(), Count(pulse.pulses).c_str());
  std::printf(
      "typed messages: %s deliveries/s\n",
      Count(static_cast<long>(static_cast<double>(TypedReceived() + sinks[3]->received) * rate))
          .c_str());
  if (stalled) std::printf("STALLED: nothing arrived for 10 s\n");
  if (capture)
    std::printf("journals: BBRecord.xml %s, ThrMsgRecord.xml %s (in %s)\n",
                FileSize(o.capture + "/BBRecord.xml").c_str(),
                FileSize(o.capture + "/ThrMsgRecord.xml").c_str(), o.capture.c_str());
  if (!o.trace.empty() && !traceLost)
    std::printf("trace: %s, %s (`mtmq trace summary %s` sums it up)\n", o.trace.c_str(),
                FileSize(o.trace).c_str(), o.trace.c_str());
  if (!captureFault.empty()) {
    std::printf("FAILED: the capture is not whole: %s\n", captureFault.c_str());
    return 1;
  }
  if (!sound) {
    std::printf("FAILED: see the table\n");
    return 1;
  }
  if (traceLost) {
    std::printf("FAILED: the trace could not be written whole to '%s'\n", o.trace.c_str());
    return 1;
  }
  if (interrupted) {
    std::printf(
        "interrupted by %s: the producers stopped; nothing they sent was lost, "
        "duplicated or out of order\n",
        interrupted == SIGINT ? "SIGINT" : "SIGTERM");
    return 128 + interrupted;
  }
  std::printf("ok: nothing lost, duplicated or out of order\n");
  return 0;
}

}  // namespace

int RunCommand(const Args& args) {
  Options options;
  if (const std::optional<int> status = ReadOptions(args, options)) return *status;
  RunSession run(options);
  if (const std::optional<int> status = run.SetUpCapture()) return *status;
  if (const std::optional<int> status = run.StartSession()) return *status;
  run.StartProducers();
  run.Pump();
  run.JoinProducers();
  run.EndDeferrals();
  run.Tally();
  run.TearDown();
  run.StopTrace();
  run.CheckCapture();
  return run.Summary();
}
