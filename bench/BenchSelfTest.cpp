// Rows that go wrong on purpose, so that a test can see the harness fail
// them and go on (QEL_BENCH_SELF_TEST=1): a queue that loses one message of
// each round, one that runs one delivery on its producer's thread, and the
// same queue sound. The queue is an EventfdQueue drained by a poll loop of
// its own, so that the rows need no other library.
#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchHarness.h"
#include "EventfdQueue.h"

namespace qelbench {

namespace {

enum class Fault { kNone, kLoseOne, kOneOffMainThread };

class SelfTestPeer : public Peer {
 public:
  SelfTestPeer(Sink* sink, Fault fault) : Peer(sink), _fault(fault) {}

  void Post(int producer, std::uint64_t id, std::int64_t stamp) override {
    // Producer 0's first message of each round is the one that goes wrong.
    const bool faulty = producer == 0 && id % _roundLength == 0;
    if (faulty && _fault == Fault::kLoseOne) return;
    if (faulty && _fault == Fault::kOneOffMainThread) {
      _sink->Deliver(id, stamp);
      return;
    }
    _queue.Put(new Msg{stamp, id});
  }
  void Run() override {
    bool stop = false;
    while (!stop) {
      pollfd watched{_queue.Fd(), POLLIN, 0};
      if (poll(&watched, 1, -1) < 0) continue;
      stop = _queue.Drain([this](Msg* m) {
        const bool last = _sink->Deliver(m->id, m->stamp);
        delete m;
        return last;
      });
    }
  }
  void Stop() override { _queue.Stop(); }

 private:
  Fault _fault;
  // Rounds begin at multiples of the burst, whose first id producer 0 posts.
  const std::uint64_t _roundLength = static_cast<std::uint64_t>(TheSizes().burst);
  EventfdQueue _queue;
};

}  // namespace

void AddSelfTestPeers(std::vector<PeerInfo>& peers) {
  const struct {
    const char* name;
    Fault fault;
    const char* description;
  } rows[] = {
      {"selftest_lose_one", Fault::kLoseOne, "loses one message a round (self-test)"},
      {"selftest_off_main_thread", Fault::kOneOffMainThread,
       "runs one delivery a round on its producer's thread (self-test)"},
      {"selftest_sound", Fault::kNone, "the same queue, sound (self-test)"},
  };
  for (const auto& row : rows) {
    peers.push_back({row.name, PeerKind::kLimit, row.description, [fault = row.fault](Sink* s) {
                       return std::make_unique<SelfTestPeer>(s, fault);
                     }});
  }
}

}  // namespace qelbench
