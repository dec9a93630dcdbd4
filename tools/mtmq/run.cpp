// mtmq run: one real session of the library. Workers put thread messages
// into a main-thread queue and post typed messages; a backbone peer sends
// framed messages over a socket pair; the main loop delivers everything,
// while the application turns busy now and then so that some thread
// messages are deferred. With --capture the session is recorded.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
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
#include "ZYNSysMainThreadMsgQ.h"
#include "mtmq.h"
#include "session.h"

namespace {

const char kRunUsage[] =
    "usage: mtmq run [--workers N] [--messages M] [--backbone K] [--capture DIR]\n"
    "  --workers N    worker threads (default 4)\n"
    "  --messages M   thread messages each worker puts, and typed messages it posts\n"
    "                 (default 100000)\n"
    "  --backbone K   messages the backbone peer sends (default 10000)\n"
    "  --capture DIR  record the run into DIR (BBRecord.xml, ThrMsgRecord.xml and a\n"
    "                 manifest for `mtmq replay`); the record traces go to DIR/trace.log\n";

const char* const kTypeNames[] = {"Alpha", "Beta", "Gamma"};
const char kQueueName[] = "mtmq.thread";

struct Options {
  int workers = 4;
  long messages = 100000;
  long backbone = 10000;
  std::string capture;
};

bool ParseCount(const std::string& text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno || end == text.c_str() || *end || v < low || v > high) return false;
  value = v;
  return true;
}

// Main thread state of the thread-message path.
struct ThreadPath {
  std::vector<SequenceCheck> perWorker;
  std::vector<std::int64_t> latencies;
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
    _path.latencies.push_back(NowNs() - m->sentNs);
    if (m->producer < _path.perWorker.size()) _path.perWorker[m->producer].Arrive(m->seq);
    if (m->deferred) ++_path.deferred;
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
        _interval(std::max(100L, total / 100)),
        _deferrals(std::max(1L, _interval / 20)) {}
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    if (_pulse.notifier._busyCount == 0 && ++_sincePulse >= _interval) {
      _sincePulse = 0;
      _left = _deferrals;
      _pulse.Start();
    }
    const bool busy = _pulse.notifier._busyCount != 0 && message.GetPointer();
    if (busy) static_cast<MtmqMessage*>(message.GetPointer())->deferred = true;
    const QELMsgQLoopControl control = QELMainThreadMessageQueue::MessageHandler(message);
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

// A typed callback that checks each producer's order.
struct TypedSink : ZYNSysMainThreadMsgQ::Callback {
  TypedSink(int workers, long perWorker, const char* name)
      : label(name), checks(static_cast<std::size_t>(workers), SequenceCheck(perWorker)) {}
  void Execute(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message> message) override {
    auto* m = static_cast<TypedMessage*>(message.Get());
    checks[m->producer].Arrive(m->seq);
    ++received;
    if (m->ticket > maxTicket) maxTicket = m->ticket;
    if (onHalf && received * 2 >= halfOf) std::exchange(onHalf, nullptr)();
  }
  std::string label;
  // Runs once, inside the delivery that brings `received` to half of `halfOf`.
  std::function<void()> onHalf;
  long halfOf = 0;
  std::vector<SequenceCheck> checks;
  long received = 0;
  long maxTicket = 0;
};

// The backbone path: frames of [size][seq, payload] over a socket pair.
struct BackBonePath {
  int fd = -1;
  QELCommand* command = nullptr;
  std::vector<char> pending;
  SequenceCheck check;
  Checksum checksum;
  bool closed = false;
  bool capture = false;

  static void OnReadable(QELCommand* /*command*/, int fd, void* data) {
    auto* self = static_cast<BackBonePath*>(data);
    char chunk[65536];
    const ssize_t n = read(fd, chunk, sizeof chunk);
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
      self->checksum.Add(frame, size);
      if (self->capture)
        BBRecordLogWait(const_cast<char*>(kBackBoneClass), frame, static_cast<int>(size));
      at += 4 + size;
    }
    self->pending.erase(self->pending.begin(), self->pending.begin() + static_cast<long>(at));
  }
};

void SendBackBone(int fd, long count) {
  for (long seq = 0; seq < count; ++seq) {
    std::vector<char> frame = BackBonePayload(static_cast<std::uint32_t>(seq));
    const auto size = static_cast<std::uint32_t>(frame.size());
    frame.insert(frame.begin(), reinterpret_cast<const char*>(&size),
                 reinterpret_cast<const char*>(&size) + 4);
    for (std::size_t done = 0; done < frame.size();) {
      const ssize_t n = write(fd, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
}

}  // namespace

int RunCommand(const Args& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kRunUsage, stdout);
      return 0;
    }
    long v = 0;
    const bool hasValue = i + 1 < args.size();
    if (a == "--workers" && hasValue && ParseCount(args[i + 1], 1, 64, v)) {
      o.workers = static_cast<int>(v);
    } else if (a == "--messages" && hasValue && ParseCount(args[i + 1], 0, 100000000, v)) {
      o.messages = v;
    } else if (a == "--backbone" && hasValue && ParseCount(args[i + 1], 0, 100000000, v)) {
      o.backbone = v;
    } else if (a == "--capture" && hasValue) {
      o.capture = args[i + 1];
    } else {
      return Fail("run: bad option '" + a + "' (see mtmq run --help)");
    }
  }

  const bool capture = !o.capture.empty();
  const bool progress = isatty(2) != 0;
  std::unique_ptr<TraceRedirect> traces;
  std::unique_ptr<QELRecord> record;
  if (capture) {
    mkdir(o.capture.c_str(), 0755);  // an existing directory is fine
    struct stat st {};
    if (stat(o.capture.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        access(o.capture.c_str(), W_OK) != 0)
      return Fail("run: cannot write to capture directory '" + o.capture + "'");
    // The journals decide at their first use, from the environment.
    setenv("QELRECORDCAPTURE", o.capture.c_str(), 1);
    setenv("QELThrMsgRecord", "1", 1);
    unsetenv("QELRECORDREPLAY");
    record = std::make_unique<QELRecord>(QELRecord::Capture);
    QELRecord::Install(record.get());
    traces = std::make_unique<TraceRedirect>(o.capture + "/trace.log");
  }
  std::FILE* console = traces ? traces->Console() : stderr;

  QELApplication app("mtmq");
  InstallQELMainThreadMessageQueue();
  BusyPulse pulse;
  pulse.command = new QELCommand(nullptr, nullptr);
  QELNotifier::QELAppInt = &pulse.notifier;

  ThreadPath threads;
  threads.capture = capture;
  threads.perWorker.assign(static_cast<std::size_t>(o.workers), SequenceCheck(o.messages));
  threads.latencies.reserve(static_cast<std::size_t>(o.workers) *
                            static_cast<std::size_t>(o.messages));
  auto* queue = new SessionQueue(pulse, static_cast<long>(o.workers) * o.messages);
  auto* sink = new ThreadSink(threads);
  queue->SetDestinationCommand(sink);
  if (queue->ReactFromMainLoop() != 0)
    return Fail("run: the queue cannot react from the main loop");

  ZYNSysMainThreadMsgQ* typed = ZYNSysMainThreadMsgQ::Instance();
  if (!typed) return Fail("run: the typed queue cannot be made");
  std::vector<long> postedPerType(3, 0);
  for (int t = 0; t < 3; ++t) postedPerType[static_cast<std::size_t>(t)] = (o.messages - t + 2) / 3;
  auto makeSink = [&](int type, const char* label) {
    return ZYNSysSharedPtr<TypedSink>(
        new TypedSink(o.workers, postedPerType[static_cast<std::size_t>(type)], label));
  };
  std::vector<ZYNSysSharedPtr<TypedSink>> sinks = {
      makeSink(0, "typed Alpha"), makeSink(1, "typed Beta"), makeSink(2, "typed Gamma"),
      makeSink(2, "typed Gamma, dropped")};
  for (std::size_t i = 0; i < sinks.size(); ++i)
    typed->RegisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(sinks[i]),
                      kTypeNames[i < 3 ? i : 2]);
  // Half-way through the Gamma messages, their second callback goes, from
  // inside a delivery, while the workers still post.
  std::atomic<long> ticket{0};
  long unregisteredAfter = -1;  // the last ticket taken when the callback was gone
  sinks[2]->halfOf = static_cast<long>(o.workers) * postedPerType[2];
  sinks[2]->onHalf = [&] {
    typed->UnregisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(sinks[3]), "Gamma");
    unregisteredAfter = ticket.load();
  };

  BackBonePath backbone;
  backbone.capture = capture;
  backbone.check = SequenceCheck(o.backbone);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return Fail("run: cannot make the backbone socket pair");
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  backbone.fd = pair[0];
  BackBoneAddCB(pair[0], &backbone, &BackBonePath::OnReadable, &backbone.command);

  const std::int64_t start = NowNs();
  std::vector<std::thread> workers;
  for (int w = 0; w < o.workers; ++w) {
    workers.emplace_back([&, w] {
      std::uint32_t typeSeq[3] = {0, 0, 0};
      for (long i = 0; i < o.messages; ++i) {
        auto* m =
            new MtmqMessage(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(i), NowNs());
        queue->PutMsg(m);
        m->Release();
        const int type = static_cast<int>(i % 3);
        const long t = ticket.fetch_add(1) + 1;
        typed->Post(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Message>(
            new TypedMessage(kTypeNames[type], static_cast<std::uint32_t>(w), typeSeq[type]++, t)));
      }
    });
  }
  std::thread peer([&] {
    SendBackBone(pair[1], o.backbone);
    close(pair[1]);
  });

  const long threadTotal = static_cast<long>(o.workers) * o.messages;
  const long gammaTotal = static_cast<long>(o.workers) * postedPerType[2];
  auto done = [&] {
    return threads.delivered >= threadTotal && sinks[0]->received >= o.workers * postedPerType[0] &&
           sinks[1]->received >= o.workers * postedPerType[1] && sinks[2]->received >= gammaTotal &&
           backbone.closed;
  };
  std::int64_t lastProgress = start;
  long lastCount = -1;
  std::int64_t lastChange = start;
  bool stalled = false;
  while (!done()) {
    app.ProcessEvents(100);
    const std::int64_t now = NowNs();
    const long count = threads.delivered + sinks[0]->received + sinks[1]->received +
                       sinks[2]->received + (backbone.closed ? 1 : 0);
    if (count != lastCount) {
      lastCount = count;
      lastChange = now;
    } else if (now - lastChange > 10'000'000'000LL) {
      stalled = true;
      break;
    }
    if (progress && now - start > 1'000'000'000LL && now - lastProgress > 250'000'000LL) {
      lastProgress = now;
      std::fprintf(console, "\r  thread %ld/%ld  typed %ld  backbone %s   ", threads.delivered,
                   threadTotal, sinks[0]->received + sinks[1]->received + sinks[2]->received,
                   backbone.closed ? "done" : "running");
      std::fflush(console);
    }
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  if (progress && seconds > 1) std::fputs("\r\033[K", console);
  for (auto& t : workers) t.join();
  peer.join();
  // Let the last deferral records end before the queue goes.
  pulse.notifier._busyCount = 0;
  for (int i = 0; i < 1000 && app.SubscriptionCount() > 0; ++i) app.ProcessEvents(0);

  std::vector<PathRow> rows;
  PathRow threadRow{"thread messages"};
  for (const SequenceCheck& c : threads.perWorker) c.AddTo(threadRow);
  threadRow.note = std::to_string(threads.deferred) + " deferred";
  rows.push_back(threadRow);
  bool sound = !stalled && threadRow.Sound();
  for (std::size_t i = 0; i < 3; ++i) {
    PathRow row{sinks[i]->label};
    for (const SequenceCheck& c : sinks[i]->checks) c.AddTo(row);
    sound = sound && row.Sound();
    rows.push_back(row);
  }
  // The dropped callback may miss what came after it was unregistered, but
  // must never see a message posted after UnregisterCB returned.
  PathRow dropped{sinks[3]->label};
  for (const SequenceCheck& c : sinks[3]->checks) c.AddTo(dropped);
  const bool lateDelivery = unregisteredAfter >= 0 && sinks[3]->maxTicket > unregisteredAfter;
  dropped.note = lateDelivery ? "RECEIVED A MESSAGE POSTED AFTER IT WAS UNREGISTERED"
                              : "unregistered half-way; nothing posted later reached it";
  dropped.lost = 0;  // missing the rest is what unregistering is for
  sound = sound && !lateDelivery && dropped.duplicated == 0 && dropped.outOfOrder == 0;
  rows.push_back(dropped);
  PathRow backboneRow{"backbone"};
  backbone.check.AddTo(backboneRow);
  sound = sound && backboneRow.Sound();
  rows.push_back(backboneRow);

  // Teardown, in the order the library expects.
  for (std::size_t i = 0; i < 3; ++i)
    typed->UnregisterCB(ZYNSysSharedPtr<ZYNSysMainThreadMsgQ::Callback>(sinks[i]), kTypeNames[i]);
  queue->CeaseReactingFromMainLoop();
  delete queue;
  QELCleaner::DeleteOnTransactionEnd(sink);
  QELCleaner::DeleteOnTransactionEnd(pulse.command);
  app.ProcessEvents(0);
  QELNotifier::QELAppInt = nullptr;
  close(pair[0]);
  traces.reset();

  std::printf("mtmq run: %d workers x %ld messages, %ld backbone messages, %.2f s\n\n", o.workers,
              o.messages, o.backbone, seconds);
  PrintTable(rows);
  Latency l = Percentiles(threads.latencies);
  std::printf(
      "\nthread messages: %.0f messages/s; post to delivery p50 %.1f us, p99 %.1f us, "
      "max %.1f us; %ld busy pulses\n",
      static_cast<double>(threads.delivered) / seconds, l.p50, l.p99, l.max, pulse.pulses);
  std::printf("typed messages: %.0f deliveries/s\n",
              static_cast<double>(sinks[0]->received + sinks[1]->received + sinks[2]->received +
                                  sinks[3]->received) /
                  seconds);
  if (stalled) std::printf("STALLED: nothing arrived for 10 s\n");

  if (capture) {
    Manifest m;
    m["backbone.count"] = std::to_string(backboneRow.delivered);
    m["backbone.checksum"] = std::to_string(backbone.checksum.Value());
    m["thread.count"] = std::to_string(threads.delivered);
    m["thread.checksum"] = std::to_string(threads.checksum.Value());
    m["thread.queue"] = kQueueName;
    m["workers"] = std::to_string(o.workers);
    if (!WriteManifest(o.capture, m)) return Fail("run: cannot write " + ManifestPath(o.capture));
    std::printf("journals: BBRecord.xml %s, ThrMsgRecord.xml %s (in %s)\n",
                FileSize(o.capture + "/BBRecord.xml").c_str(),
                FileSize(o.capture + "/ThrMsgRecord.xml").c_str(), o.capture.c_str());
  }
  std::printf("%s\n",
              sound ? "ok: nothing lost, duplicated or out of order" : "FAILED: see the table");
  return sound ? 0 : 1;
}
