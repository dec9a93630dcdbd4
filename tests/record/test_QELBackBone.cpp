// Tests of the backbone descriptor hooks: watches in the main application's
// event loop, and, without a main application, the calls forwarded to the
// external application library, present or absent.
#include "QELBackBone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "QELUtilities.h"
#include "RecordTestSupport.h"
#include "TestExternApp.h"

#ifndef QEL_TEST_EXTERN_APP_DIR
#error "QEL_TEST_EXTERN_APP_DIR must name the directory of the stand-in library"
#endif

namespace qelrec {
namespace {

// Calls of the descriptor callback, in order.
struct Fired {
  QELCommand* command;
  int descriptor;
  void* data;
};
std::vector<Fired> gFired;

void OnReady(QELCommand* command, int descriptor, void* data) {
  gFired.push_back({command, descriptor, data});
}

// A pipe whose read end becomes readable once a byte is written; the byte
// is never read, so the watch fires on every turn.
class Pipe {
 public:
  Pipe() {
    if (::pipe(_fds) != 0) _fds[0] = _fds[1] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (int fd : _fds)
      if (fd >= 0) ::close(fd);
  }
  int ReadEnd() const { return _fds[0]; }
  bool MakeReadable() const {
    const char c = 'x';
    return ::write(_fds[1], &c, 1) == 1;
  }

 private:
  int _fds[2];
};

// Long enough never to end a turn before a ready descriptor is seen; a turn
// with a readable descriptor returns at once.
constexpr int kTurnLimitMs = 10000;

QELCommand* Sentinel() {
  static QELString name("Sentinel");
  static QELCommand sentinel(nullptr, &name);
  return &sentinel;
}

// The stand-in library's record of calls, found as the hooks find it.
std::vector<QELTestExternAppCall> ExternCalls() {
  const LibraryHandler h = QELGetFunctionAddress("QELSysExternApp", "QELTestExternAppCalls");
  if (!h.success || !h.address) return {};
  const QELTestExternAppCall* calls = nullptr;
  const int n = reinterpret_cast<QELTestExternAppCallsFunction>(h.address)(&calls);
  return std::vector<QELTestExternAppCall>(calls, calls + n);
}

bool StandInLoaded() {
  return QELGetFunctionAddress("QELSysExternApp", "QELTestExternAppCalls").success != 0;
}

// ---------------------------------------------------------------------------
// With a main application

TEST(BackBoneHooks, WithMainApplicationEachAddWatchesUnderANewSenderCommand) {
  TempDir dir;
  const ChildOutcome outcome = RunChild(dir, {}, [&] {
    QELApplication app("BackBoneTest");
    Pipe pipe;
    int tag = 0;
    QELCommand* first = Sentinel();
    QELCommand* second = Sentinel();
    EXPECT_EQ(BackBoneAddCB(pipe.ReadEnd(), &tag, &OnReady, &first), 0);
    EXPECT_EQ(BackBoneAddCB(pipe.ReadEnd(), &tag, &OnReady, &second), 0);
    ASSERT_NE(first, Sentinel());
    ASSERT_NE(second, Sentinel());
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    for (QELCommand* sender : {first, second}) {
      EXPECT_STREQ(sender->GetName(), "BackBoneSender");
      EXPECT_EQ(sender->GetFather(), QELCommandSelector::GetCommandSelectorInstance());
    }

    ASSERT_TRUE(pipe.MakeReadable());
    EXPECT_EQ(app.ProcessEvents(kTurnLimitMs), 2);
    ASSERT_EQ(gFired.size(), 2u);
    for (const Fired& f : gFired) {
      EXPECT_TRUE(f.command == first || f.command == second);
      EXPECT_EQ(f.descriptor, pipe.ReadEnd());
      EXPECT_EQ(f.data, &tag);
    }
    EXPECT_NE(gFired[0].command, gFired[1].command);

    // The removed watch no longer fires; its command goes to the cleaner
    // and is destroyed at the end of the turn.
    EXPECT_EQ(BackBoneRmvCB(pipe.ReadEnd(), first), 0);
    EXPECT_EQ(QELCleaner::PendingCount(), 1);
    gFired.clear();
    EXPECT_EQ(app.ProcessEvents(kTurnLimitMs), 1);
    ASSERT_EQ(gFired.size(), 1u);
    EXPECT_EQ(gFired[0].command, second);
    EXPECT_EQ(QELCleaner::PendingCount(), 0);

    // The command goes to the cleaner whatever the removal found.
    EXPECT_EQ(BackBoneRmvCB(pipe.ReadEnd(), second), 0);
    const QELString name("Stray");
    auto* stray = new QELCommand(nullptr, &name);
    EXPECT_EQ(BackBoneRmvCB(pipe.ReadEnd() + 1000, stray), 0);
    EXPECT_EQ(QELCleaner::PendingCount(), 2);
    EXPECT_EQ(QELCleaner::EndTransaction(), 2);
    gFired.clear();
    EXPECT_EQ(app.ProcessEvents(0), 0);
    EXPECT_TRUE(gFired.empty());
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, "");
}

// Without a place to give the command out, the watch it keys could never
// be ended nor the command freed: nothing is watched and the call fails.
TEST(BackBoneHooks, WithMainApplicationANullOutArgumentWatchesNothing) {
  TempDir dir;
  const ChildOutcome outcome = RunChild(dir, {}, [&] {
    QELApplication app("BackBoneTest");
    Pipe pipe;
    int tag = 0;
    const long live = QELBaseUnknown::LiveAllocations();
    EXPECT_EQ(BackBoneAddCB(pipe.ReadEnd(), &tag, &OnReady, nullptr), -1);
    EXPECT_EQ(QELBaseUnknown::LiveAllocations(), live);
    ASSERT_TRUE(pipe.MakeReadable());
    EXPECT_EQ(app.ProcessEvents(0), 0);
    EXPECT_TRUE(gFired.empty());
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, "");
}

// ---------------------------------------------------------------------------
// Without a main application: the external application library

// The library built beside the host, with its own poll loop.
TEST(BackBoneHooks, WithoutMainApplicationTheLibraryBesideTheHostWatches) {
  TempDir dir;
  const ChildOutcome outcome = RunChild(dir, {}, [&] {
    ASSERT_EQ(QELApplication::MainApplication(), nullptr);
    const LibraryHandler runOnce = QELGetFunctionAddress("QELSysExternApp", "QELExternAppRunOnce");
    const LibraryHandler watchCount =
        QELGetFunctionAddress("QELSysExternApp", "QELExternAppWatchCount");
    ASSERT_TRUE(runOnce.success && watchCount.success) << "the library beside the host is missing";
    auto run = reinterpret_cast<int (*)(int)>(runOnce.address);
    auto count = reinterpret_cast<int (*)()>(watchCount.address);

    Pipe pipe;
    int tag = 0;
    QELCommand* sender = Sentinel();
    EXPECT_EQ(BackBoneAddCB(pipe.ReadEnd(), &tag, &OnReady, &sender), 0);
    EXPECT_EQ(count(), 1);
    ASSERT_NE(sender, Sentinel());
    ASSERT_TRUE(pipe.MakeReadable());
    EXPECT_EQ(run(kTurnLimitMs), 1);
    ASSERT_EQ(gFired.size(), 1u);
    EXPECT_EQ(gFired[0].command, sender);
    EXPECT_EQ(gFired[0].descriptor, pipe.ReadEnd());
    EXPECT_EQ(gFired[0].data, &tag);
    EXPECT_EQ(BackBoneRmvCB(pipe.ReadEnd(), sender), 0);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(QELCleaner::EndTransaction(), 1);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

// The stand-in library, found first on the loader's path: it receives the
// arguments unchanged, the out-command included, which nothing writes.
TEST(BackBoneHooks, ExternalLibraryReceivesExactlyTheArgumentsGiven) {
  if (SelfRole() == "stand-in") {
    ASSERT_TRUE(StandInLoaded()) << "the stand-in library was not found first";
    int tag = 0;
    {
      // With a main application nothing reaches the library.
      QELApplication app("BackBoneTest");
      Pipe pipe;
      QELCommand* sender = nullptr;
      EXPECT_EQ(BackBoneAddCB(pipe.ReadEnd(), &tag, &OnReady, &sender), 0);
      EXPECT_EQ(BackBoneRmvCB(pipe.ReadEnd(), sender), 0);
      QELCleaner::EndTransaction();
      EXPECT_TRUE(ExternCalls().empty());
    }
    ASSERT_EQ(QELApplication::MainApplication(), nullptr);
    const QELString name("Given");
    QELCommand given(nullptr, &name);
    QELCommand* out = Sentinel();
    EXPECT_EQ(BackBoneAddCB(42, &tag, &OnReady, &out), 0);
    EXPECT_EQ(BackBoneRmvCB(43, &given), 0);
    EXPECT_EQ(BackBoneAddCB(44, nullptr, &OnReady, nullptr), 0);
    EXPECT_EQ(out, Sentinel());

    const std::vector<QELTestExternAppCall> calls = ExternCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].remove);
    EXPECT_EQ(calls[0].descriptor, 42);
    EXPECT_EQ(calls[0].data, &tag);
    EXPECT_EQ(calls[0].callback, &OnReady);
    EXPECT_EQ(calls[0].out, &out);
    EXPECT_TRUE(calls[1].remove);
    EXPECT_EQ(calls[1].descriptor, 43);
    EXPECT_EQ(calls[1].command, &given);
    EXPECT_FALSE(calls[2].remove);
    EXPECT_EQ(calls[2].descriptor, 44);
    EXPECT_EQ(calls[2].data, nullptr);
    EXPECT_EQ(calls[2].out, nullptr);
    EXPECT_EQ(QELCleaner::PendingCount(), 0);
    EXPECT_EQ(TakeStderr(), "");
    return;
  }
  TempDir dir;
  QELREC_EXPECT_CHILD_OK(RunSelf(dir, "stand-in", {{"LD_LIBRARY_PATH", QEL_TEST_EXTERN_APP_DIR}}));
}

// Copies of the two libraries in a directory of their own: the external
// application library is not beside them, nor anywhere on the loader's path.
bool HostWithoutExternApp(const std::string& directory) {
  return CopyLibraries(
      directory, {reinterpret_cast<void*>(&QELGetEnv), reinterpret_cast<void*>(&BackBoneAddCB)});
}

TEST(BackBoneHooks, WithoutTheExternalLibraryBothDoNothing) {
  if (SelfRole() == "absent") {
    ASSERT_FALSE(QELGetFunctionAddress("QELSysExternApp", "BackBoneAddCB").success)
        << "the external application library was found";
    const QELString name("Given");
    QELCommand given(nullptr, &name);
    int tag = 0;
    for (int round = 0; round < 2; ++round) {
      QELCommand* out = Sentinel();
      EXPECT_EQ(BackBoneAddCB(5, &tag, &OnReady, &out), 0);
      EXPECT_EQ(out, Sentinel());
      EXPECT_EQ(BackBoneRmvCB(5, &given), 0);
    }
    EXPECT_EQ(QELCleaner::PendingCount(), 0);
    EXPECT_EQ(TakeStderr(), "");
    return;
  }
  TempDir dir;
  const std::string lib = dir.Sub("lib");
  ASSERT_TRUE(HostWithoutExternApp(lib));
  QELREC_EXPECT_CHILD_OK(RunSelf(dir, "absent", {{"LD_LIBRARY_PATH", lib}}));
}

// Each function is looked up once, at its own first call without a main
// application: a library that appears after a failed lookup serves the
// function not yet looked up, and only that one.
TEST(BackBoneHooks, EachFunctionIsLookedUpOnceAtItsFirstCall) {
  if (SelfRole() == "appears") {
    const std::string lib = std::string(std::getenv(kScratchSetting)) + "/lib";
    const QELString name("Given");
    QELCommand given(nullptr, &name);
    int tag = 0;
    EXPECT_EQ(BackBoneRmvCB(7, &given), 0);  // looked up now, in vain

    std::error_code error;
    std::filesystem::copy_file(std::string(QEL_TEST_EXTERN_APP_DIR) + "/libQELSysExternApp.so",
                               lib + "/libQELSysExternApp.so", error);
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(StandInLoaded());

    QELCommand* out = Sentinel();
    EXPECT_EQ(BackBoneAddCB(8, &tag, &OnReady, &out), 0);  // looked up now, found
    EXPECT_EQ(BackBoneRmvCB(9, &given), 0);                // not looked up again
    const std::vector<QELTestExternAppCall> calls = ExternCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].remove);
    EXPECT_EQ(calls[0].descriptor, 8);
    EXPECT_EQ(calls[0].out, &out);
    return;
  }
  TempDir dir;
  const std::string lib = dir.Sub("lib");
  ASSERT_TRUE(HostWithoutExternApp(lib));
  QELREC_EXPECT_CHILD_OK(RunSelf(dir, "appears", {{"LD_LIBRARY_PATH", lib}}));
}

}  // namespace
}  // namespace qelrec
