// Boost.Asio: post() of a handler owning the heap message to an io_context
// run by the main thread.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/version.hpp>

#include "BenchHarness.h"

namespace qelbench {

namespace {

class AsioPeer : public Peer {
 public:
  explicit AsioPeer(Sink* sink) : Peer(sink), _work(boost::asio::make_work_guard(_io)) {}
  ~AsioPeer() override {
    _work.reset();
    _io.restart();
    _io.run();  // whatever is still queued goes with its message
  }

  void Post(int /*producer*/, std::uint64_t id, std::int64_t stamp) override {
    boost::asio::post(_io, [this, m = std::make_unique<Msg>(Msg{stamp, id})] {
      if (_sink->Deliver(m->id, m->stamp)) _io.stop();
    });
  }
  void Run() override {
    _io.restart();
    _io.run();
  }
  // A handler, so that a stop made before Run is not undone by its restart.
  void Stop() override {
    boost::asio::post(_io, [this] { _io.stop(); });
  }

 private:
  boost::asio::io_context _io{1};  // one thread runs it: the main thread
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work;
};

}  // namespace

void AddAsioPeers(std::vector<PeerInfo>& peers) {
  AddContext("boost", BOOST_LIB_VERSION);
  peers.push_back({"asio_post", PeerKind::kOnePerDispatch,
                   "boost::asio::post to an io_context run on the main thread",
                   [](Sink* s) { return std::make_unique<AsioPeer>(s); }});
}

}  // namespace qelbench
