// libuv: uv_async_send with a mutex-protected vector drained in the async
// callback, and uv_poll watching the eventfd of an EventfdQueue.
#include <uv.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "BenchHarness.h"
#include "EventfdQueue.h"

namespace qelbench {

namespace {

// Takes a libuv status where 0 is success. Any other value ends the process at once with status 4,
// running no destructors.
void Check(int result, const char* what) {
  if (result != 0) {
    std::fprintf(stderr, "qel_bench: %s: %s\n", what, uv_strerror(result));
    std::_Exit(4);
  }
}

// A base class, so the loop is initialised before the derived peer's handles join it and closed
// after they are gone. uv_loop_close refuses a loop that still has open handles, so each derived
// destructor closes its handle and runs the loop first.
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
    uv_close(reinterpret_cast<uv_handle_t*>(&_async), nullptr);
    uv_run(&_loop, UV_RUN_DEFAULT);  // runs the close callback
    // Messages posted but not yet taken by OnAsync are still owned here. Producers must have
    // stopped by now, since this reads without the lock.
    for (Msg* m : _pending) delete m;
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    auto* m = new Msg{stamp, id};
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _pending.push_back(m);
    }
    // Sent after the push, so the callback this wakes finds the message. libuv may merge sends:
    // three posts can give one callback that takes all three.
    uv_async_send(&_async);
  }
  // The open async handle keeps the loop alive while idle, so this returns through uv_stop in
  // OnAsync.
  void Run() override { uv_run(&_loop, UV_RUN_DEFAULT); }

 private:
  static void OnAsync(uv_async_t* handle) {
    auto* self = static_cast<UvAsyncPeer*>(handle->data);
    {
      std::lock_guard<std::mutex> lock(self->_mutex);
      // Swapping keeps the lock short and reuses both buffers. _taken must be empty here, or freed
      // pointers would return to _pending.
      self->_taken.swap(self->_pending);
    }
    bool stop = false;
    for (Msg* m : self->_taken) {
      // Deliver stands first so that an earlier true cannot short-circuit it and skip a message.
      stop = self->_sink->Deliver(m->id, m->stamp) || stop;
      delete m;
    }
    self->_taken.clear();
    if (stop) uv_stop(&self->_loop);
  }

  uv_async_t _async{};
  std::mutex _mutex;
  std::vector<Msg*> _pending;  // guarded by _mutex
  // Touched by the loop's thread alone, so it needs no lock.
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
    // Closed before _queue is destroyed, so the loop no longer watches its descriptor by then.
    uv_close(reinterpret_cast<uv_handle_t*>(&_poll), nullptr);
    uv_run(&_loop, UV_RUN_DEFAULT);  // runs the close callback
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    _queue.Put(new Msg{stamp, id});
  }
  void Run() override { uv_run(&_loop, UV_RUN_DEFAULT); }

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

}  // namespace

void AddUvPeers(std::vector<PeerInfo>& peers) {
  AddContext("libuv", uv_version_string());
  peers.push_back({"uv_async", PeerKind::kBatching,
                   "uv_async_send + mutex-protected vector drained in the callback",
                   [](Sink* s) { return std::make_unique<UvAsyncPeer>(s); }});
  peers.push_back({"uv_poll_eventfd", PeerKind::kDescriptor,
                   "uv_poll on the eventfd of a mutex+vector queue",
                   [](Sink* s) { return std::make_unique<UvPollPeer>(s); }});
}

}  // namespace qelbench
