// libuv: uv_async_send with a mutex-protected vector drained in the async
// callback, and uv_poll watching the eventfd of an EventfdQueue; and the
// application's turns run by libuv's loop, as examples/uv_embed.cpp runs
// them, for the fairness case.
#include <uv.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "BenchHarness.h"
#include "EventfdQueue.h"
#include "QELApplication.h"

namespace qelbench {

namespace {

// libuv calls report success as 0 and failure as a negative code, which uv_strerror turns into
// text. _Exit ends the process with status 4 without running destructors or atexit handlers, so no
// half-built loop is torn down.
void Check(int result, const char* what) {
  if (result != 0) {
    std::fprintf(stderr, "qel_bench: %s: %s\n", what, uv_strerror(result));
    std::_Exit(4);
  }
}

// A base class rather than a member, so the loop is initialised before the derived class's handles
// and closed after its destructor body. That body must first close the handles and run the loop,
// as uv_loop_close fails with UV_EBUSY while one is open.
class UvLoop {
 protected:
  UvLoop() { Check(uv_loop_init(&_loop), "uv_loop_init"); }
  ~UvLoop() { uv_loop_close(&_loop); }
  uv_loop_t _loop{};
};

class UvAsyncPeer : public Peer, private UvLoop {
 public:
  explicit UvAsyncPeer(Sink* sink) : Peer(sink) {
    Check(uv_async_init(&_loop, &_async, &UvAsyncPeer::OnAsync), "uv_async_init");
    _async.data = this;
  }
  ~UvAsyncPeer() override {
    // uv_close only starts the closing; libuv uses the handle's memory until the loop has run its
    // closing phase, so the run below must come before the members go.
    uv_close(reinterpret_cast<uv_handle_t*>(&_async), nullptr);
    uv_run(&_loop, UV_RUN_DEFAULT);  // runs the close callback
    // Messages posted but not taken by OnAsync still belong to _pending.
    for (Msg* m : _pending) delete m;
  }

  // The message is queued before the send, so the callback it wakes finds it. libuv may merge
  // sends: three posts before the loop wakes can give one OnAsync, which therefore takes the whole
  // vector.
  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    auto* m = new Msg{stamp, id};
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _pending.push_back(m);
    }
    uv_async_send(&_async);
  }
  void Run() override { uv_run(&_loop, UV_RUN_DEFAULT); }
  void Stop() override {
    // uv_stop may only be called on the loop's thread, so the request travels as a flag and
    // OnAsync acts on it.
    _stopped.store(true, std::memory_order_relaxed);
    uv_async_send(&_async);
  }

 private:
  static void OnAsync(uv_async_t* handle) {
    auto* self = static_cast<UvAsyncPeer*>(handle->data);
    // The exchange consumes the request, so it can't end a later Run. uv_stop only marks the loop,
    // and the messages below are still delivered.
    if (self->_stopped.exchange(false, std::memory_order_relaxed)) uv_stop(&self->_loop);
    {
      std::lock_guard<std::mutex> lock(self->_mutex);
      // _taken is empty here, so the swap empties _pending, holds the lock briefly and lets the
      // two vectors reuse their buffers.
      self->_taken.swap(self->_pending);
    }
    bool stop = false;
    for (Msg* m : self->_taken) {
      // Deliver stands left of the || so that it is still called for messages after the one that
      // set stop.
      stop = self->_sink->Deliver(m->id, m->stamp) || stop;
      delete m;
    }
    self->_taken.clear();
    if (stop) uv_stop(&self->_loop);
  }

  uv_async_t _async{};
  std::atomic<bool> _stopped{false};  // Stop's request, which OnAsync takes
  std::mutex _mutex;
  std::vector<Msg*> _pending;  // guarded by _mutex
  std::vector<Msg*> _taken;
};

class UvPollPeer : public Peer, private UvLoop {
 public:
  explicit UvPollPeer(Sink* sink) : Peer(sink) {
    Check(uv_poll_init(&_loop, &_poll, _queue.Fd()), "uv_poll_init");
    _poll.data = this;
    Check(uv_poll_start(&_poll, UV_READABLE, &UvPollPeer::OnReadable), "uv_poll_start");
  }
  ~UvPollPeer() override {
    // Closed while _queue still exists, so the loop stops watching the descriptor before its owner
    // is destroyed.
    uv_close(reinterpret_cast<uv_handle_t*>(&_poll), nullptr);
    uv_run(&_loop, UV_RUN_DEFAULT);  // runs the close callback
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    _queue.Put(new Msg{stamp, id});
  }
  void Run() override { uv_run(&_loop, UV_RUN_DEFAULT); }
  void Stop() override { _queue.Stop(); }

 private:
  static void OnReadable(uv_poll_t* handle, int /*status*/, int /*events*/) {
    auto* self = static_cast<UvPollPeer*>(handle->data);
    const bool stop = self->_queue.Drain([self](Msg* m) {
      const bool last = self->_sink->Deliver(m->id, m->stamp);
      delete m;
      return last;
    });
    if (stop) uv_stop(&self->_loop);
  }

  EventfdQueue _queue;
  uv_poll_t _poll{};
};

// The application's turns from libuv's loop: a uv_poll_t on the backend
// descriptor and a uv_timer_t set from the backend timeout by a
// uv_prepare_t before libuv blocks each run one turn.
class UvHostLoop : public HostLoop, private UvLoop {
 public:
  UvHostLoop() : _app(QelApplication()) {
    Check(uv_poll_init(&_loop, &_poll, _app->BackendDescriptor()), "uv_poll_init");
    Check(uv_timer_init(&_loop, &_turnTimer), "uv_timer_init");
    Check(uv_prepare_init(&_loop, &_prepare), "uv_prepare_init");
    // The async handle lets Stop be called from another thread, with uv_stop itself run on the
    // loop's.
    Check(uv_async_init(&_loop, &_stop, [](uv_async_t* h) { uv_stop(h->loop); }), "uv_async_init");
    Check(uv_timer_init(&_loop, &_timer), "uv_timer_init");
    for (uv_handle_t* handle : Handles()) handle->data = this;
    Check(uv_poll_start(&_poll, UV_READABLE,
                        [](uv_poll_t* poll, int /*status*/, int /*events*/) {
                          static_cast<UvHostLoop*>(poll->data)->_app->ProcessEvents(0);
                        }),
          "uv_poll_start");
    Check(uv_prepare_start(&_prepare, &UvHostLoop::SetTurnTimer), "uv_prepare_start");
  }
  ~UvHostLoop() override {
    for (uv_handle_t* handle : Handles()) uv_close(handle, nullptr);
    uv_run(&_loop, UV_RUN_DEFAULT);  // runs the close callbacks
  }
  void Run() override { uv_run(&_loop, UV_RUN_DEFAULT); }
  void Quit() override { uv_stop(&_loop); }
  void Stop() override { uv_async_send(&_stop); }
  void StartTimer(int periodMs, std::function<void()> tick) override {
    // libuv takes a plain function pointer, so the callable is kept in a member and reached
    // through data. With periodMs 5 the first tick is due after 5 ms, not at once; a period of 0
    // would fire once without repeating.
    _tick = std::move(tick);
    const auto period = static_cast<std::uint64_t>(periodMs);
    Check(uv_timer_start(
              &_timer, [](uv_timer_t* t) { static_cast<UvHostLoop*>(t->data)->_tick(); }, period,
              period),
          "uv_timer_start");
  }

 private:
  // The constructor initialises each of these, even _timer, which may never be started, because
  // the destructor closes them all. A new handle must be added here too.
  std::vector<uv_handle_t*> Handles() {
    return {reinterpret_cast<uv_handle_t*>(&_poll), reinterpret_cast<uv_handle_t*>(&_turnTimer),
            reinterpret_cast<uv_handle_t*>(&_prepare), reinterpret_cast<uv_handle_t*>(&_stop),
            reinterpret_cast<uv_handle_t*>(&_timer)};
  }
  // Before libuv blocks: the turn's timer from the backend timeout, or none.
  static void SetTurnTimer(uv_prepare_t* prepare) {
    auto* self = static_cast<UvHostLoop*>(prepare->data);
    const int timeout = self->_app->BackendTimeout();
    // A negative timeout must also cancel the timer left from an earlier pass, or its old deadline
    // would still run a turn.
    if (timeout < 0) {
      uv_timer_stop(&self->_turnTimer);
      return;
    }
    // Starting an active timer replaces its deadline, and the repeat of 0 makes it fire once. A
    // timeout of 25 runs a turn in about 25 ms unless a later pass resets it; 0 keeps libuv from
    // blocking, as it works out its wait after the prepare callbacks.
    uv_timer_start(
        &self->_turnTimer,
        [](uv_timer_t* t) { static_cast<UvHostLoop*>(t->data)->_app->ProcessEvents(0); },
        static_cast<std::uint64_t>(timeout), 0);
  }

  QELApplication* _app;
  uv_poll_t _poll{};
  uv_timer_t _turnTimer{};
  uv_prepare_t _prepare{};
  uv_async_t _stop{};
  uv_timer_t _timer{};  // the fairness case's
  std::function<void()> _tick;
};

}  // namespace

void AddUvPeers(std::vector<PeerInfo>& peers) {
  AddContext("libuv", uv_version_string());
  peers.push_back({"uv_async", PeerKind::kBatching,
                   "uv_async_send + mutex-protected vector drained in the callback",
                   [](Sink* s) { return std::make_unique<UvAsyncPeer>(s); }});
  peers.push_back({"uv_poll_eventfd", PeerKind::kDescriptor,
                   "uv_poll on the eventfd of a mutex+vector queue",
                   [](Sink* s) { return std::make_unique<UvPollPeer>(s); }});
  AddFairnessLoop("uv",
                  "uv_run, the turns embedded as in examples/uv_embed.cpp, its timer a "
                  "repeating uv_timer_t",
                  [] { return std::make_unique<UvHostLoop>(); });
}

}  // namespace qelbench
