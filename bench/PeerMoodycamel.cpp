// The lock-free limit, not a peer: moodycamel::ConcurrentQueue of heap messages,
// with an eventfd written only when the consumer sleeps on it.
#include <concurrentqueue.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchHarness.h"

namespace qelbench {

namespace {

class MoodycamelPeer : public Peer {
 public:
  explicit MoodycamelPeer(Sink* sink)
      : Peer(sink), _fd(eventfd(0, EFD_CLOEXEC)), _consumer(_queue) {
    if (_fd < 0) {
      std::fputs("qel_bench: eventfd failed\n", stderr);
      std::_Exit(4);
    }
  }
  ~MoodycamelPeer() override {
    Msg* m = nullptr;
    while (_queue.try_dequeue(m)) delete m;
    close(_fd);
  }

  void Prepare(int producers) override {
    _tokens.clear();
    for (int i = 0; i < producers; ++i)
      _tokens.push_back(std::make_unique<moodycamel::ProducerToken>(_queue));
  }
  void Post(int producer, std::uint64_t id, std::int64_t stamp) override {
    _queue.enqueue(*_tokens[static_cast<std::size_t>(producer)], new Msg{stamp, id});
    // The enqueue must be visible before the flag is read (a store then a
    // load: only a full fence orders them).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (_sleeping.load(std::memory_order_relaxed) && _sleeping.exchange(false)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = write(_fd, &one, sizeof one);
    }
  }
  void Run() override {
    Msg* batch[256];
    while (_sink->Running()) {
      std::size_t n = _queue.try_dequeue_bulk(_consumer, batch, 256);
      if (n == 0) {
        _sleeping.exchange(true);  // then the last look, after a full fence
        std::atomic_thread_fence(std::memory_order_seq_cst);
        n = _queue.try_dequeue_bulk(_consumer, batch, 256);
        if (n == 0) {
          // A producer that saw the flag clears it and writes the eventfd.
          std::uint64_t value = 0;
          [[maybe_unused]] const ssize_t r = read(_fd, &value, sizeof value);
          continue;
        }
        // Awake again; a producer that already cleared the flag leaves a
        // count in the eventfd, which only makes a later sleep return early.
        _sleeping.store(false);
      }
      for (std::size_t i = 0; i < n; ++i) {
        _sink->Deliver(batch[i]->id, batch[i]->stamp);
        delete batch[i];
      }
    }
  }
  // The sink was asked to stop: a sleeping Run wakes to see it.
  void Stop() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(_fd, &one, sizeof one);
  }

 private:
  moodycamel::ConcurrentQueue<Msg*> _queue;
  int _fd;
  moodycamel::ConsumerToken _consumer;
  std::atomic<bool> _sleeping{false};
  std::vector<std::unique_ptr<moodycamel::ProducerToken>> _tokens;
};

}  // namespace

void AddMoodycamelPeers(std::vector<PeerInfo>& peers) {
  AddContext("concurrentqueue", "moodycamel::ConcurrentQueue (Debian libconcurrentqueue-dev)");
  peers.push_back({"moodycamel_eventfd", PeerKind::kLimit,
                   "moodycamel::ConcurrentQueue + eventfd written only when the consumer sleeps",
                   [](Sink* s) { return std::make_unique<MoodycamelPeer>(s); }});
}

}  // namespace qelbench
