// Tests of the event-loop descriptor hooks: which registrations they make,
// under which command, and that a ready descriptor drains its own queue.
#include "QELMainThreadFD.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "CountingMessage.h"
#include "QELApplication.h"
#include "QELMainThreadMessageQueue.h"
#include "SystemTestSupport.h"

namespace {

using systest::CaseName;
using testcommon::CountingMessage;

// The registrations and withdrawals asked of the event loop, with what the
// loop answered. Main thread only.
struct WatchCall {
  int descriptor;
  QELCommand* command;
  void* data;
  QELFileDescriptorCB callback;
  int result;
};
std::vector<WatchCall> gAdds;
std::vector<WatchCall> gRemoves;

template <typename F>
F HostFunction(const char* symbol) {
  auto f = reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
  if (!f) std::abort();
  return f;
}

}  // namespace

// Spies: this program's definitions come first in the lookup order, so the
// library's calls land here; each is passed on to the host's own and noted.
int QELApplication::AddFileDescriptor(int descriptor, QELCommand* command, void* data,
                                      QELFileDescriptorCB callback, int* unused) {
  using Host = int (*)(QELApplication*, int, QELCommand*, void*, QELFileDescriptorCB, int*);
  static const auto host =
      HostFunction<Host>("_ZN14QELApplication17AddFileDescriptorEiP10QELCommandPvPFvS1_iS2_EPi");
  const int result = host(this, descriptor, command, data, callback, unused);
  gAdds.push_back({descriptor, command, data, callback, result});
  return result;
}

int QELApplication::RemoveFileDescriptor(int descriptor, QELCommand* command) {
  using Host = int (*)(QELApplication*, int, QELCommand*);
  static const auto host =
      HostFunction<Host>("_ZN14QELApplication20RemoveFileDescriptorEiP10QELCommand");
  const int result = host(this, descriptor, command);
  gRemoves.push_back({descriptor, command, nullptr, nullptr, result});
  return result;
}

namespace {

// A plain thread queue that records the messages handed to it: any queue
// can be watched, not only main-thread ones.
class RecordingQueue : public QELThrMessageQueue {
 public:
  QELMsgQLoopControl MessageHandler(QELThrMessage_var message) override {
    handled.push_back(static_cast<CountingMessage*>(message.GetPointer())->Id());
    return QELMsgQContinue;
  }
  void Put(int id) {
    auto* m = new CountingMessage(id);
    EXPECT_EQ(PutMsg(m), 0);
    m->Release();
  }
  std::vector<int> handled;
};

class MainThreadFDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QELMainThreadMessageQueue::GetMainThreadMessageQueue();  // makes the subscription command
    _app = new QELApplication("MainThreadFDTest");
    gAdds.clear();
    gRemoves.clear();
  }
  void TearDown() override {
    delete _app;
    delete _first;
    delete _second;
    EXPECT_EQ(CountingMessage::live.load(), 0);
  }

  // The command that the descriptor watches of the main-thread library are
  // made under, as the event loop sees it. Leaves the spies' notes empty.
  static QELCommand* SubscriptionCommand() {
    auto* probe = new RecordingQueue;
    gAdds.clear();
    MainThreadAddFD(probe, probe->GetPort(), 1);
    MainThreadRemFD(probe, probe->GetPort());
    QELCommand* found = gAdds.empty() ? nullptr : gAdds.back().command;
    delete probe;
    gAdds.clear();
    gRemoves.clear();
    return found;
  }

  // The withdrawal of `descriptor` went to the event loop under `command`,
  // with `result`, then under no command, where nothing was watched.
  static void ExpectWithdrawn(int descriptor, QELCommand* command, int result) {
    ASSERT_EQ(gRemoves.size(), 2u);
    EXPECT_EQ(gRemoves[0].descriptor, descriptor);
    EXPECT_EQ(gRemoves[0].command, command);
    EXPECT_EQ(gRemoves[0].result, result);
    EXPECT_EQ(gRemoves[1].descriptor, descriptor);
    EXPECT_EQ(gRemoves[1].command, nullptr);
    EXPECT_EQ(gRemoves[1].result, -1);
  }

  QELApplication* _app = nullptr;
  RecordingQueue* _first = new RecordingQueue;
  RecordingQueue* _second = new RecordingQueue;
};

TEST_F(MainThreadFDTest, WatchesAreMadeUnderTheMainThreadSubscriptionCommand) {
  QELCommand* command = SubscriptionCommand();
  ASSERT_NE(command, nullptr);
  EXPECT_STREQ(command->GetName(), "MTMsgQSubscriptor");
  EXPECT_EQ(command->GetFather(), nullptr);
  // Asking for the main-thread queue again makes no new command.
  QELMainThreadMessageQueue::GetMainThreadMessageQueue();
  InstallQELMainThreadMessageQueue();
  gAdds.clear();
  MainThreadAddFD(_first, _first->GetPort(), 0);
  ASSERT_EQ(gAdds.size(), 1u);
  EXPECT_EQ(gAdds[0].command, command);
  MainThreadRemFD(_first, _first->GetPort());
}

// ---------------------------------------------------------------------------
// Modes.

enum class Watch { Drains, WatchesOnly, Nothing };

struct ModeCase {
  const char* name;
  int mode;
  Watch watch;
};

const ModeCase kModeCases[] = {
    {"ZeroDrains", 0, Watch::Drains},
    {"OneWatchesWithoutDraining", 1, Watch::WatchesOnly},
    {"TwoRegistersNothing", 2, Watch::Nothing},
    {"NegativeRegistersNothing", -1, Watch::Nothing},
    {"LargeRegistersNothing", 1000, Watch::Nothing},
};

class ModeTest : public MainThreadFDTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, RegistersTheCallbackOfItsMode) {
  const ModeCase& c = GetParam();
  QELCommand* command = SubscriptionCommand();
  const int port = _first->GetPort();
  _first->Put(1);

  EXPECT_EQ(MainThreadAddFD(_first, port, c.mode), 0);

  if (c.watch == Watch::Nothing) {
    EXPECT_TRUE(gAdds.empty());
    EXPECT_EQ(_app->ProcessEvents(0), 0);
    EXPECT_EQ(_first->Count(), 1);
    EXPECT_TRUE(_first->handled.empty());
  } else {
    ASSERT_EQ(gAdds.size(), 1u);
    EXPECT_EQ(gAdds[0].descriptor, port);
    EXPECT_EQ(gAdds[0].command, command);
    EXPECT_EQ(gAdds[0].data, _first);
    EXPECT_EQ(gAdds[0].result, 0);
    EXPECT_NE(gAdds[0].callback, nullptr);
    const bool drains = c.watch == Watch::Drains;
    EXPECT_EQ(gAdds[0].callback == &MainThreadCommunicationCB, drains);

    EXPECT_EQ(_app->ProcessEvents(0), 1);  // the watch fired once
    EXPECT_EQ(_first->handled, drains ? std::vector<int>{1} : std::vector<int>{});
    EXPECT_EQ(_first->Count(), drains ? 0 : 1);
  }

  EXPECT_EQ(MainThreadRemFD(_first, port), 0);
  ExpectWithdrawn(port, command, c.watch == Watch::Nothing ? -1 : 0);
  // Withdrawn: nothing fires any more, whatever waits.
  _first->Put(2);
  EXPECT_EQ(_app->ProcessEvents(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::ValuesIn(kModeCases), CaseName());

// ---------------------------------------------------------------------------
// Draining.

TEST_F(MainThreadFDTest, EachReadinessDrainsEverythingWaitingInOrder) {
  ASSERT_EQ(MainThreadAddFD(_first, _first->GetPort(), 0), 0);
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i) {
    _first->Put(i);
    expected.push_back(i);
  }
  EXPECT_EQ(_app->ProcessEvents(0), 1);
  EXPECT_EQ(_first->handled, expected);
  EXPECT_EQ(_first->Count(), 0);

  // Drained: the descriptor is quiet until the next message.
  EXPECT_EQ(_app->ProcessEvents(0), 0);
  _first->Put(200);
  expected.push_back(200);
  EXPECT_EQ(_app->ProcessEvents(0), 1);
  EXPECT_EQ(_first->handled, expected);
  MainThreadRemFD(_first, _first->GetPort());
}

TEST_F(MainThreadFDTest, TwoQueuesEachDrainTheirOwnMessages) {
  QELCommand* command = SubscriptionCommand();
  ASSERT_EQ(MainThreadAddFD(_first, _first->GetPort(), 0), 0);
  ASSERT_EQ(MainThreadAddFD(_second, _second->GetPort(), 0), 0);
  ASSERT_EQ(gAdds.size(), 2u);
  EXPECT_EQ(gAdds[0].command, command);
  EXPECT_EQ(gAdds[1].command, command);
  EXPECT_EQ(gAdds[0].data, _first);
  EXPECT_EQ(gAdds[1].data, _second);

  _first->Put(1);
  _second->Put(2);
  _second->Put(3);
  _app->ProcessEvents(0);
  EXPECT_EQ(_first->handled, std::vector<int>{1});
  EXPECT_EQ(_second->handled, (std::vector<int>{2, 3}));

  // Withdrawal goes by descriptor, whatever queue pointer comes with it.
  EXPECT_EQ(MainThreadRemFD(nullptr, _first->GetPort()), 0);
  ExpectWithdrawn(_first->GetPort(), command, 0);
  _first->Put(4);
  _second->Put(5);
  _app->ProcessEvents(0);
  EXPECT_EQ(_first->handled, std::vector<int>{1});
  EXPECT_EQ(_second->handled, (std::vector<int>{2, 3, 5}));
  gRemoves.clear();
  EXPECT_EQ(MainThreadRemFD(_first, _second->GetPort()), 0);
  ExpectWithdrawn(_second->GetPort(), command, 0);
}

TEST_F(MainThreadFDTest, NullDataDrainsNothing) {
  _first->Put(1);
  MainThreadCommunicationCB(nullptr, _first->GetPort(), nullptr);
  EXPECT_EQ(_first->Count(), 1);

  // Registered without a queue: the watch fires, and drains nothing.
  ASSERT_EQ(MainThreadAddFD(nullptr, _first->GetPort(), 0), 0);
  EXPECT_EQ(_app->ProcessEvents(0), 1);
  EXPECT_EQ(_first->Count(), 1);
  EXPECT_TRUE(_first->handled.empty());
  MainThreadRemFD(nullptr, _first->GetPort());
}

TEST_F(MainThreadFDTest, CommunicationCallbackDrainsTheQueueItIsGiven) {
  _first->Put(1);
  _first->Put(2);
  _second->Put(3);
  MainThreadCommunicationCB(nullptr, _second->GetPort(), _first);  // the data decides
  EXPECT_EQ(_first->handled, (std::vector<int>{1, 2}));
  EXPECT_EQ(_second->Count(), 1);
  // Returns at once on an empty queue.
  MainThreadCommunicationCB(nullptr, _first->GetPort(), _first);
  EXPECT_EQ(_first->handled.size(), 2u);
}

TEST_F(MainThreadFDTest, WithoutAMainApplicationNothingIsRegisteredOrWithdrawn) {
  delete _app;
  _app = nullptr;
  _first->Put(1);
  EXPECT_EQ(MainThreadAddFD(_first, _first->GetPort(), 0), 0);
  EXPECT_EQ(MainThreadRemFD(_first, _first->GetPort()), 0);
  EXPECT_TRUE(gAdds.empty());
  EXPECT_TRUE(gRemoves.empty());

  // An application made afterwards has no watch of it.
  _app = new QELApplication("later");
  EXPECT_EQ(_app->ProcessEvents(0), 0);
  EXPECT_EQ(_first->Count(), 1);
}

TEST_F(MainThreadFDTest, ReactFromMainLoopFindsTheHookByName) {
  QELCommand* command = SubscriptionCommand();
  ASSERT_EQ(_first->ReactFromMainLoop(), 0);
  ASSERT_EQ(gAdds.size(), 1u);
  EXPECT_EQ(gAdds[0].descriptor, _first->GetPort());
  EXPECT_EQ(gAdds[0].command, command);
  EXPECT_EQ(gAdds[0].data, _first);
  EXPECT_EQ(gAdds[0].callback, &MainThreadCommunicationCB);

  _first->Put(1);
  _app->ProcessEvents(0);
  EXPECT_EQ(_first->handled, std::vector<int>{1});

  ASSERT_EQ(_first->CeaseReactingFromMainLoop(), 0);
  ExpectWithdrawn(_first->GetPort(), command, 0);
  _first->Put(2);
  EXPECT_EQ(_app->ProcessEvents(0), 0);
  EXPECT_EQ(_first->Count(), 1);
}

}  // namespace
