// libevent: event_base_once of a callback owning the heap message, made
// active at once from the producer threads (evthread_use_pthreads).
#include <event2/event.h>
#include <event2/thread.h>

#include <cstdio>

#include "BenchHarness.h"

namespace qelbench {

namespace {

class EventOncePeer : public Peer {
 public:
  explicit EventOncePeer(Sink* sink) : Peer(sink) {
    // Must come before event_base_new: a base made earlier gets no locks, yet producers post to it
    // from other threads.
    static const bool threads = evthread_use_pthreads() == 0;
    if (!threads) {
      std::fputs("qel_bench: evthread_use_pthreads failed\n", stderr);
      std::_Exit(4);
    }
    _base = event_base_new();
    if (!_base) {
      std::fputs("qel_bench: event_base_new failed\n", stderr);
      std::_Exit(4);
    }
  }
  ~EventOncePeer() override {
    // Freeing the base runs no callbacks, so Calls still queued would leak; this pass fires the
    // ready ones without waiting for more.
    event_base_loop(_base, EVLOOP_NONBLOCK);
    event_base_free(_base);
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    static const timeval kNow{0, 0};
    if (event_base_once(_base, -1, EV_TIMEOUT, &EventOncePeer::Fired, new Call{this, id, stamp},
                        &kNow) != 0) {
      std::fputs("qel_bench: event_base_once failed\n", stderr);
      std::_Exit(4);
    }
  }
  void Run() override { event_base_loop(_base, EVLOOP_NO_EXIT_ON_EMPTY); }
  // A callback that breaks the loop: a break made before the loop runs
  // would be forgotten when it starts.
  void Stop() override {
    static const timeval kNow{0, 0};
    event_base_once(
        _base, -1, EV_TIMEOUT,
        [](evutil_socket_t /*fd*/, short /*what*/, void* base) {
          event_base_loopbreak(static_cast<event_base*>(base));
        },
        _base, &kNow);
  }

 private:
  struct Call {
    EventOncePeer* peer;
    std::uint64_t id;
    std::int64_t stamp;
  };
  static void Fired(evutil_socket_t /*fd*/, short /*what*/, void* data) {
    auto* call = static_cast<Call*>(data);
    // Stops after this callback; events still active stay queued for the next loop call.
    if (call->peer->_sink->Deliver(call->id, call->stamp)) event_base_loopbreak(call->peer->_base);
    delete call;
  }

  event_base* _base = nullptr;
};

}  // namespace

void AddEventPeers(std::vector<PeerInfo>& peers) {
  AddContext("libevent", event_get_version());
  peers.push_back({"event_base_once", PeerKind::kOnePerDispatch,
                   "libevent event_base_once (EV_TIMEOUT, 0 s), pthreads",
                   [](Sink* s) { return std::make_unique<EventOncePeer>(s); }});
}

}  // namespace qelbench
