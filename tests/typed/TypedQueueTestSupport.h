// Messages, callbacks and the fixture shared by the typed queue's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "QELApplication.h"
#include "TypedQueueTestAccess.h"
#include "ZYNSysMainThreadMsgQ.h"

namespace typedqueue {

using Queue = ZYNSysMainThreadMsgQ;
using MessagePtr = ZYNSysSharedPtr<Queue::Message>;
using CallbackPtr = ZYNSysSharedPtr<Queue::Callback>;
using Access = ZYNSysMainThreadMsgQTestAccess;

// A message that counts its destruction in a counter owned by the test.
class CountedMessage : public Queue::Message {
 public:
  CountedMessage(const char* typeName, int id, std::atomic<int>& destroyed)
      : Message(typeName), _id(id), _destroyed(destroyed) {}
  ~CountedMessage() override { _destroyed.fetch_add(1); }
  int Id() const { return _id; }

 private:
  int _id;
  std::atomic<int>& _destroyed;
};

inline int IdOf(const MessagePtr& message) {
  return static_cast<const CountedMessage*>(message.Get())->Id();
}

// A callback that hands every message it receives to a test function.
class ProbeCallback : public Queue::Callback {
 public:
  using Function = std::function<void(const MessagePtr&)>;
  explicit ProbeCallback(Function function = {}) : _function(std::move(function)) {}
  void Execute(MessagePtr message) override {
    ++_calls;
    if (_function) _function(message);
  }
  void SetFunction(Function function) { _function = std::move(function); }
  int Calls() const { return _calls; }

 private:
  Function _function;
  int _calls = 0;  // main thread only
};

inline ZYNSysSharedPtr<ProbeCallback> MakeProbe(ProbeCallback::Function function = {}) {
  return ZYNSysSharedPtr<ProbeCallback>(new ProbeCallback(std::move(function)));
}

// Runs turns of the loop without waiting until one finds nothing to do.
// Gives the number of callbacks and jobs run.
inline int Drain(QELApplication& app) {
  int total = 0;
  for (int turn = 0; turn < 10000; ++turn) {
    const int ran = app.ProcessEvents(0);
    if (ran <= 0) break;
    total += ran;
  }
  return total;
}

// The gtest main thread becomes the main thread; each test gets a fresh
// queue, torn down afterwards.
class TypedQueueTest : public testing::Test {
 protected:
  void SetUp() override {
    _app = std::make_unique<QELApplication>("typed-queue-test");
    _queue = Queue::Instance();
    ASSERT_NE(_queue, nullptr);
  }
  void TearDown() override {
    Access::DeInitMainThreadMsgQ();
    _app.reset();
  }

  MessagePtr NewMessage(const char* typeName, int id = 0) {
    return MessagePtr(new CountedMessage(typeName, id, _destroyed));
  }
  int Drain() { return typedqueue::Drain(*_app); }

  std::unique_ptr<QELApplication> _app;
  Queue* _queue = nullptr;
  std::atomic<int> _destroyed{0};
};

}  // namespace typedqueue
