// The thread message that the tests of every folder put: it says who sent
// it and where in that sender's order, and counts its instances.
#pragma once

#include <atomic>

#include "QELThrMessage.h"

namespace testcommon {

// A message that counts its live instances and its destructions, so that a
// test sees every message destroyed once and none left behind. The counts
// are per process; a test that reads `destroyed` or `lastPayloadSeen`
// calls ResetCounts first. Any thread may make, hold and release one.
//
// Memory ordering: the fields are written before the message is put and
// read by whichever thread the queue hands it to, after the queue's own
// synchronisation; `payload` is written by a holder and read at
// destruction, after the release of the last reference. The counts are
// atomic because the last reference may go on any thread.
class CountingMessage : public QELThrMessage {
 public:
  explicit CountingMessage(int id = 0, int sender = 0, const char* className = "CountingMessage")
      : _id(id), _sender(sender), _className(className) {
    live.fetch_add(1);
  }
  const char* GetClassName() const override { return _className; }
  int Id() const { return _id; }
  int Sender() const { return _sender; }

  static void ResetCounts() {
    destroyed = 0;
    lastPayloadSeen = 0;
  }

  int payload = 0;
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> destroyed{0};
  static inline std::atomic<int> lastPayloadSeen{0};  // `payload` of the last one destroyed

 protected:
  ~CountingMessage() override {
    lastPayloadSeen.store(payload);
    live.fetch_sub(1);
    destroyed.fetch_add(1);
  }

 private:
  const int _id;
  const int _sender;
  const char* const _className;
};

}  // namespace testcommon
