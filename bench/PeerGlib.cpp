// GLib: g_main_context_invoke of a function owning the heap message on the
// main thread's context, and the unix-fd source (what g_unix_fd_add makes)
// watching the eventfd of an EventfdQueue on that context; and, with the
// host's GLib adapter, the library's rows with g_main_loop_run turning, and
// that loop for the fairness case.
//
// Each peer runs its own context, made the main thread's default context
// and owned by it for the peer's life, so that g_main_context_invoke from
// a producer always queues an idle source instead of calling in place.
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "BenchHarness.h"
#include "EventfdQueue.h"
#if defined(QEL_BENCH_HAVE_HOST_GLIB)
#include "QELHostGlib.h"
#endif

namespace qelbench {

namespace {

class GlibLoop {
 protected:
  GlibLoop() : _context(g_main_context_new()), _loop(g_main_loop_new(_context, FALSE)) {
    g_main_context_push_thread_default(_context);
    if (!g_main_context_acquire(_context)) {
      std::fputs("qel_bench: the GLib context cannot be acquired\n", stderr);
      std::_Exit(4);
    }
  }
  ~GlibLoop() {
    while (g_main_context_iteration(_context, FALSE)) {
    }
    g_main_context_release(_context);
    g_main_context_pop_thread_default(_context);
    g_main_loop_unref(_loop);
    g_main_context_unref(_context);
  }
  // Quits the loop from an idle source, so that a quit asked before
  // g_main_loop_run is not lost when it starts. Any thread.
  void QuitSoon() {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(_loop),
        [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
    g_source_attach(idle, _context);
    g_source_unref(idle);
  }
  GMainContext* _context;
  GMainLoop* _loop;
};

class GlibInvokePeer : public Peer, private GlibLoop {
 public:
  explicit GlibInvokePeer(Sink* sink) : Peer(sink) {}

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    g_main_context_invoke_full(_context, G_PRIORITY_DEFAULT, &GlibInvokePeer::Invoked,
                               new Call{this, id, stamp}, nullptr);
  }
  void Run() override { g_main_loop_run(_loop); }
  void Stop() override { QuitSoon(); }

 private:
  struct Call {
    GlibInvokePeer* peer;
    std::uint64_t id;
    std::int64_t stamp;
  };
  static gboolean Invoked(gpointer data) {
    auto* call = static_cast<Call*>(data);
    if (call->peer->_sink->Deliver(call->id, call->stamp)) g_main_loop_quit(call->peer->_loop);
    delete call;
    return G_SOURCE_REMOVE;
  }
};

class GlibFdPeer : public Peer, private GlibLoop {
 public:
  explicit GlibFdPeer(Sink* sink)
      : Peer(sink), _source(g_unix_fd_source_new(_queue.Fd(), G_IO_IN)) {
    g_source_set_callback(
        _source,
        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&GlibFdPeer::OnReadable)), this,
        nullptr);
    g_source_attach(_source, _context);
  }
  ~GlibFdPeer() override {
    g_source_destroy(_source);
    g_source_unref(_source);
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    _queue.Put(new Msg{stamp, id});
  }
  void Run() override { g_main_loop_run(_loop); }
  void Stop() override { _queue.Stop(); }

 private:
  static gboolean OnReadable(gint /*fd*/, GIOCondition /*condition*/, gpointer data) {
    auto* self = static_cast<GlibFdPeer*>(data);
    const bool stop = self->_queue.Drain([self](Msg* m) {
      const bool last = self->_sink->Deliver(m->id, m->stamp);
      delete m;
      return last;
    });
    if (stop) g_main_loop_quit(self->_loop);
    return G_SOURCE_CONTINUE;
  }

  EventfdQueue _queue;
  GSource* _source;
};

#if defined(QEL_BENCH_HAVE_HOST_GLIB)
// The application's turns run by the host's source on this context.
class GlibHostLoop : public HostLoop, private GlibLoop {
 public:
  GlibHostLoop() : _source(QELHostGlibAttach(QelApplication(), _context)) {
    if (_source == 0) {
      std::fputs("qel_bench: QELHostGlibAttach failed\n", stderr);
      std::_Exit(4);
    }
  }
  ~GlibHostLoop() override {
    if (_timer) {
      g_source_destroy(_timer);
      g_source_unref(_timer);
    }
    QELHostGlibDetach(_source);
  }
  void Run() override { g_main_loop_run(_loop); }
  void Quit() override { g_main_loop_quit(_loop); }
  void Stop() override { QuitSoon(); }
  // g_timeout_add's source, which GLib sets again from each dispatch.
  void StartTimer(int periodMs, std::function<void()> tick) override {
    _tick = std::move(tick);
    _timer = g_timeout_source_new(static_cast<guint>(periodMs));
    g_source_set_callback(
        _timer,
        [](gpointer self) -> gboolean {
          static_cast<GlibHostLoop*>(self)->_tick();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(_timer, _context);
  }

 private:
  unsigned int _source;
  GSource* _timer = nullptr;
  std::function<void()> _tick;
};
#endif

}  // namespace

void AddGlibPeers(std::vector<PeerInfo>& peers) {
  AddContext("glib", std::to_string(glib_major_version) + "." + std::to_string(glib_minor_version) +
                         "." + std::to_string(glib_micro_version));
  peers.push_back({"glib_invoke", PeerKind::kOnePerDispatch,
                   "g_main_context_invoke on the main thread's GMainContext",
                   [](Sink* s) { return std::make_unique<GlibInvokePeer>(s); }});
  peers.push_back({"glib_unix_fd_eventfd", PeerKind::kDescriptor,
                   "g_unix_fd source (as g_unix_fd_add) on the eventfd of a mutex+vector queue",
                   [](Sink* s) { return std::make_unique<GlibFdPeer>(s); }});
#if defined(QEL_BENCH_HAVE_HOST_GLIB)
  AddQelHostedPeers(peers, "in_glib", "g_main_loop_run (QELHostGlibAttach)",
                    [] { return std::make_unique<GlibHostLoop>(); });
  AddFairnessLoop("glib", "g_main_loop_run (QELHostGlibAttach), its timer g_timeout_add's source",
                  [] { return std::make_unique<GlibHostLoop>(); });
#endif
}

}  // namespace qelbench
