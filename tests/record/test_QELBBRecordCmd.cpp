// Tests of the backbone record command: saves through the record
// controller with their traces, the replay command and its data, and
// replay through the communication library's replay entry.
#include "QELBBRecordCmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QELRecord.h"
#include "QELSysCommunication.h"
#include "QELUtilities.h"
#include "RecordCmdTestSupport.h"
#include "RecordTestSupport.h"

namespace qelrec {
namespace {

// The capture tests look for this name in the directory given by QELRECORDCAPTURE, and the replay
// tests put a file of this name in the one given by QELRECORDREPLAY.
constexpr char kJournal[] = "BBRecord.xml";

// Gives an address in the `%p` form, so that an object's address can be compared with the one
// inside a trace. 32 characters hold "0x" and the 16 digits of a 64-bit address with room to
// spare.
std::string PointerText(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

// The space before the newline is part of the trace. Most tests compare the whole error output, so
// a change in spacing or order fails them.
std::string CtorTrace(const std::string& pointer) {
  return "QELBBRecordCmd::CTOR () <" + pointer + "> \n";
}
std::string DtorTrace(const std::string& pointer) {
  return "QELBBRecordCmd::DTOR () <" + pointer + "> \n";
}
std::string ClassTrace(const std::string& className) {
  return "QELBBRecordCmd::SaveState () storing class <" + className + "> \n";
}
// `size` is the size given to the command, not the length of `shown`: a 5-byte message with a NUL
// after "ab" is expected as `<ab> <5>`.
std::string MessageTrace(const std::string& shown, int size) {
  return "QELBBRecordCmd::SaveState () storing message<" + shown + "> <" + std::to_string(size) +
         "> \n";
}
constexpr char kRestoreTrace[] = "QELBBRecordCmd::RestoreState () \n";

// The address in a construction trace at the start of `err`, or empty.
std::string TracedPointer(const std::string& err) {
  const std::string start = "QELBBRecordCmd::CTOR () <";
  if (err.compare(0, start.size(), start) != 0) return "";
  const auto end = err.find('>', start.size());
  if (end == std::string::npos) return "";
  const std::string pointer = err.substr(start.size(), end - start.size());
  // Only a hexadecimal address counts. glibc prints a null pointer as "(nil)", which ends up as
  // the empty result here.
  return pointer.starts_with("0x") ? pointer : "";
}

// ---------------------------------------------------------------------------
// BBRecordLogWait

class BBRecordCmdOutsideCapture : public ::testing::TestWithParam<OutsideCaptureCase> {};

// Runs once for each controller setup in kOutsideCaptureCases. The call must still answer 0, so a
// caller cannot tell from the result that nothing was saved.
TEST_P(BBRecordCmdOutsideCapture, LogWaitDoesNothing) {
  ExpectNothingSavedOutsideCapture(GetParam(), {}, kJournal, [] {
    char name[] = "Alpha";
    char data[] = "abc";
    EXPECT_EQ(BBRecordLogWait(name, data, 3), 0);
    // A command made and left for the end of the transaction would be counted here.
    EXPECT_EQ(QELCleaner::PendingCount(), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(Controllers, BBRecordCmdOutsideCapture,
                         ::testing::ValuesIn(kOutsideCaptureCases), CaseName());

TEST(BBRecordCmd, LogWaitInCaptureSavesOneMessageWithItsTraces) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    WatchingRecord record(QELRecord::Capture);
    QELRecord::Install(&record);
    struct {
      std::string name;
      std::string data;
      // The journal is opened once in the process, so the activation report is expected with
      // "Alpha" and not with "Beta".
      bool first;
    } messages[] = {{"Alpha", "hello", true}, {"Beta", "xy", false}};
    // Taken by non-const reference because BBRecordLogWait is given the strings' own writable
    // characters.
    for (auto& m : messages) {
      SCOPED_TRACE(m.name);
      // Drops the previous message's save, so that the count of 1 below stands for this message
      // alone.
      record.saves.clear();
      EXPECT_EQ(BBRecordLogWait(m.name.data(), m.data.data(), static_cast<int>(m.data.size())), 0);
      const std::string err = TakeStderr();
      // BBRecordLogWait makes the command itself and does not hand it out, so its address is taken
      // from the construction trace and then matched with the saved command and the destruction
      // trace.
      const std::string pointer = TracedPointer(err);
      ASSERT_FALSE(pointer.empty()) << err;
      // The activation report comes from the journal's first write, after
      // the two save traces.
      EXPECT_EQ(err, CtorTrace(pointer) + ClassTrace(m.name) +
                         MessageTrace(m.data, static_cast<int>(m.data.size())) +
                         (m.first ? kActivated : ""));
      ASSERT_EQ(record.saves.size(), 1u);
      const WatchingRecord::Save& save = record.saves[0];
      EXPECT_EQ(PointerText(save.command), pointer);
      ExpectRecordCommandSave(save, "BBRecord");
      EXPECT_EQ(save.commandClass, "QELCommand");
      // The command waits for the end of the transaction.
      EXPECT_EQ(QELCleaner::PendingCount(), 1);
      // The result is the number of commands deleted. The destruction trace that follows shows
      // that it was the command made for this message.
      EXPECT_EQ(QELCleaner::EndTransaction(), 1);
      EXPECT_EQ(TakeStderr(), DtorTrace(pointer));
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  // Read once the child has ended, when the closing root line is expected too. The 0 is the
  // message's sync value, the field the replay tests fill with 7 and -1.
  EXPECT_EQ(ReadFile(capture + "/" + kJournal), JournalHeader() +
                                                    BBMessageText("Alpha", 0, "hello") +
                                                    BBMessageText("Beta", 0, "xy") + kRootEnd);
}

// The second save trace shows the bytes as text, never more than the
// message holds; the journal always gets every byte.
struct TraceCase {
  // `bytes` must hold at least `size` bytes, but may hold more: "CutAtSize" has 6 bytes and a size
  // of 3, so "def" must show up neither in the trace nor in the journal.
  const char* name;
  std::string bytes;  // the buffer, exactly this long
  int size;
  std::string shown;
};

TEST(BBRecordCmd, SaveTraceShowsNoMoreThanTheMessageSize) {
  // The NUL case needs the explicit length 5, since a string built from the bare literal would end
  // at "ab". Its trace shows "ab" with size 5, while the journal gets all five bytes.
  const std::vector<TraceCase> cases = {
      {"CutAtSize", "abcdef", 3, "abc"},
      {"StopsAtNul", std::string("ab\0cd", 5), 5, "ab"},
      {"NoTerminator", "wxyz", 4, "wxyz"},
      {"SizeZero", "abc", 0, ""},
  };
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    QELRecord record(QELRecord::Capture);
    QELRecord::Install(&record);
    for (const TraceCase& c : cases) {
      SCOPED_TRACE(c.name);
      // A heap buffer of exactly the bytes: a read past it is caught by
      // the address sanitizer.
      char* buffer = static_cast<char*>(std::malloc(c.bytes.size()));
      ASSERT_NE(buffer, nullptr);
      std::memcpy(buffer, c.bytes.data(), c.bytes.size());
      char name[] = "Cls";
      EXPECT_EQ(BBRecordLogWait(name, buffer, c.size), 0);
      // Deletes the command while its buffer still exists. A command keeps the caller's pointer
      // and makes no copy of the bytes, so the buffer has to outlast it.
      QELCleaner::EndTransaction();
      const std::string err = TakeStderr();
      // Searched for rather than compared whole, because the output also holds the construction
      // and destruction traces and, in the first case, the activation report.
      EXPECT_NE(err.find(ClassTrace("Cls") + MessageTrace(c.shown, c.size)), std::string::npos)
          << err;
      std::free(buffer);
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  std::string expected = JournalHeader();
  // Each case adds one message cut to its size, so "SizeZero" still leaves a message in the
  // journal, with no bytes in it.
  for (const TraceCase& c : cases)
    expected += BBMessageText("Cls", 0, c.bytes.substr(0, static_cast<std::size_t>(c.size)));
  EXPECT_EQ(ReadFile(capture + "/" + kJournal), expected + kRootEnd);
}

// ---------------------------------------------------------------------------
// The command itself

TEST(BBRecordCmd, CopiesShareThePointersAndOnlyConstructionIsTraced) {
  TempDir dir;
  const ChildOutcome outcome = RunChild(dir, {}, [&] {
    char name[] = "Orig";
    char data[] = "abc";
    // The three commands are made with `new` because the cleaner deletes them at the end of the
    // test.
    auto* original = new QELBBRecordCmd(name, data, 3);
    const std::string originalPointer = PointerText(original);
    EXPECT_EQ(TakeStderr(), CtorTrace(originalPointer));
    EXPECT_EQ(std::string(original->GetName()), "BBRecord");
    EXPECT_EQ(original->GetFather(), QELCommandSelector::GetCommandSelectorInstance());
    // No meta-class of its own: it answers as a command.
    EXPECT_STREQ(original->IsA(), "QELCommand");
    EXPECT_NE(original->IsAKindOf("QELCommand"), 0);
    EXPECT_EQ(original->IsAKindOf("QELBBRecordCmd"), 0);

    // Copying leaves no construction trace, yet the copy's destruction is traced. The test
    // therefore ends with three destruction traces against two construction traces.
    auto* copy = new QELBBRecordCmd(*original);
    EXPECT_EQ(TakeStderr(), "");
    char* got = nullptr;
    copy->GetMessageData(got);
    // Compares addresses, not text: the copy points at the very same buffer as the original.
    EXPECT_EQ(got, data);
    EXPECT_EQ(std::string(copy->GetName()), "BBRecord");

    auto* assigned = new QELBBRecordCmd();
    const std::string assignedPointer = PointerText(assigned);
    EXPECT_EQ(TakeStderr(), CtorTrace(assignedPointer));
    // Starts from a non-null value, so that the null found afterwards must have been written by
    // GetMessageData.
    got = name;
    assigned->GetMessageData(got);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(&(*assigned = *original), assigned);
    assigned->GetMessageData(got);
    EXPECT_EQ(got, data);

    // Journal inactive: the saves only trace what each command holds.
    QELMarshal marshal;
    EXPECT_EQ(copy->SaveState(nullptr, marshal), 0);
    EXPECT_EQ(assigned->SaveState(nullptr, marshal), 0);
    EXPECT_EQ(TakeStderr(), ClassTrace("Orig") + MessageTrace("abc", 3) + ClassTrace("Orig") +
                                MessageTrace("abc", 3));

    // The copy has no construction trace to take its address from, so the text is made here,
    // before the command is deleted.
    const std::string copyPointer = PointerText(copy);
    QELCleaner::DeleteOnTransactionEnd(original);
    QELCleaner::DeleteOnTransactionEnd(copy);
    QELCleaner::DeleteOnTransactionEnd(assigned);
    // All three commands go in one transaction end, and the traces below expect them in the order
    // in which they were queued.
    EXPECT_EQ(QELCleaner::EndTransaction(), 3);
    EXPECT_EQ(TakeStderr(),
              DtorTrace(originalPointer) + DtorTrace(copyPointer) + DtorTrace(assignedPointer));
    // The caller's text and bytes outlive the commands, untouched.
    EXPECT_STREQ(name, "Orig");
    EXPECT_STREQ(data, "abc");
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

// ---------------------------------------------------------------------------
// BBRecordInits, the replay command and GetMessageData

TEST(BBRecordCmd, InitsTwiceInReplayMakesOneReplayCommand) {
  const ChildOutcome outcome = RunUnderController(QELRecord::Replay, true, [](QELRecord&) {
    EXPECT_EQ(BBRecordInits(), 0);
    const std::string err = TakeStderr();
    const std::string pointer = TracedPointer(err);
    // This also fails if nothing was traced: the pointer is then empty, but CtorTrace("") is still
    // a non-empty text.
    EXPECT_EQ(err, CtorTrace(pointer));
    EXPECT_EQ(BBRecordInits(), 0);
    QELBBRecordCmd* replay = QELBBRecordCmd::GetReplayBBRecordCmd();
    // The command made by the first BBRecordInits is the one handed out here. The empty output
    // below shows that neither the second call nor these lookups made another.
    EXPECT_EQ(PointerText(replay), pointer);
    EXPECT_EQ(QELBBRecordCmd::GetReplayBBRecordCmd(), replay);
    EXPECT_EQ(TakeStderr(), "");
    EXPECT_STREQ(replay->GetName(), "BBRecord");
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

TEST(BBRecordCmd, InitsWithoutControllerFailsOnceAndIsNotRepeated) {
  TempDir dir;
  const ChildOutcome outcome = RunChild(dir, {}, [&] {
    EXPECT_EQ(BBRecordInits(), -1);
    QELRecord record(QELRecord::Replay);
    QELRecord::Install(&record);
    // A replay controller is installed now, and a first call would make the replay command. The
    // failed call above has already used up the single attempt, so this one answers 0 and does
    // nothing.
    EXPECT_EQ(BBRecordInits(), 0);
    EXPECT_EQ(BBRecordInits(), 0);
    EXPECT_EQ(TakeStderr(), "");  // no replay command was made
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

TEST(BBRecordCmd, InitsInCaptureMakesNothingButTheReplayCommandCanStillBeMade) {
  const ChildOutcome outcome = RunUnderController(QELRecord::Capture, true, [](QELRecord&) {
    EXPECT_EQ(BBRecordInits(), 0);
    EXPECT_EQ(TakeStderr(), "");
    // The replay command is made on first request whatever the controller's mode; only
    // BBRecordInits looks at the mode before making it.
    QELBBRecordCmd* replay = QELBBRecordCmd::GetReplayBBRecordCmd();
    ASSERT_NE(replay, nullptr);
    EXPECT_EQ(TakeStderr(), CtorTrace(PointerText(replay)));
    EXPECT_EQ(QELBBRecordCmd::GetReplayBBRecordCmd(), replay);
    EXPECT_EQ(TakeStderr(), "");
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

struct MessageDataCase {
  const char* name;
  bool controller;
  QELRecord::Mode mode;
  bool setData;  // the replay command is given data first
  bool givesData;
  // True when GetMessageData itself has to make the command. It is false for
  // "ReplayCommandWithData" because the test's own setup has made it by then.
  bool makesReplayCommand;
};

class BBRecordCmdGetMessageData : public ::testing::TestWithParam<MessageDataCase> {};

TEST_P(BBRecordCmdGetMessageData, GivesTheReplayCommandsDataOnlyInReplay) {
  const MessageDataCase& c = GetParam();
  const ChildOutcome outcome = RunUnderController(c.mode, c.controller, [&](QELRecord&) {
    char name[] = "Replayed";
    char data[] = "payload";
    if (c.setData) {
      QELBBRecordCmd* replay = QELBBRecordCmd::GetReplayBBRecordCmd();
      ASSERT_NE(replay, nullptr);
      replay->SetMessageData(name, data, 7);
      // Discards the construction trace of the setup, so that the output checked below comes from
      // GetMessageData alone.
      TakeStderr();
    }
    char* got = name;  // anything but null
    GetMessageData(&got);
    EXPECT_EQ(got, c.givesData ? data : nullptr);
    const std::string err = TakeStderr();
    if (c.makesReplayCommand) {
      // `err` was taken before this lookup, so a command made only now could not match it.
      // Equality shows that GetMessageData made the replay command.
      EXPECT_EQ(err, CtorTrace(PointerText(QELBBRecordCmd::GetReplayBBRecordCmd())));
    } else {
      EXPECT_EQ(err, "");
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, BBRecordCmdGetMessageData,
    ::testing::Values(
        MessageDataCase{"NoController", false, QELRecord::Replay, false, false, false},
        MessageDataCase{"Capture", true, QELRecord::Capture, false, false, false},
        MessageDataCase{"ReplayFreshCommand", true, QELRecord::Replay, false, false, true},
        MessageDataCase{"ReplayCommandWithData", true, QELRecord::Replay, true, true, false}),
    CaseName());

// ---------------------------------------------------------------------------
// Replay: the controller's ReplayNext calls RestoreState, which has the
// communication library read the next journal message and hand it to the
// program's receiver.

struct Received {
  // Holds copies of the name and bytes, so the checks do not depend on the library's buffers after
  // the receiver returns.
  std::string name;
  std::string bytes;
  int size;
  int sync;
};

// `context` is the pointer registered along with the receiver, here the test's vector. Building
// the string from pointer and size keeps NUL bytes, and needs a size that is not negative.
void Receive(const char* className, const char* data, int size, int sync, void* context) {
  static_cast<std::vector<Received>*>(context)->push_back(
      {className, std::string(data, static_cast<std::size_t>(size)), size, sync});
}

TEST(BBRecordCmd, ReplayNextHandsEachJournalMessageToTheReceiver) {
  // The fixed seed gives the same 300 bytes on every run, so a failure can be repeated.
  std::mt19937 rng(3u);
  const std::string first = RandomBytes(rng, 300, true);
  // A single byte above 0x7F, which is a negative value where `char` is signed.
  const std::string second = "\xa0";
  TempDir dir;
  const std::string replay = dir.Sub("replay");
  WriteFile(replay + "/" + kJournal, JournalHeader() + BBMessageText("Alpha", 7, first) +
                                         BBMessageText("Beta", -1, second) + kRootEnd);

  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDREPLAY", replay}}, [&] {
    QELRecord record(QELRecord::Replay);
    QELRecord::Install(&record);
    const LibraryHandler setter =
        QELGetFunctionAddress("QELSysCommunication", "QELSysCommunicationSetReceiver");
    ASSERT_TRUE(setter.success && setter.address);
    std::vector<Received> received;
    // `decltype` takes the function's type from its declaration without using the function, so the
    // call goes through the address looked up by name. The receiver must be registered before the
    // first ReplayNext, and `received` must outlive the last one.
    reinterpret_cast<decltype(&QELSysCommunicationSetReceiver)>(setter.address)(&Receive,
                                                                                &received);
    EXPECT_EQ(BBRecordInits(), 0);
    QELBBRecordCmd* command = QELBBRecordCmd::GetReplayBBRecordCmd();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(TakeStderr(), CtorTrace(PointerText(command)));

    EXPECT_EQ(record.ReplayNext(command), 0);
    // The journal is opened by the first read, so the activation report follows the restore trace
    // here and is absent from the second call.
    EXPECT_EQ(TakeStderr(), std::string(kRestoreTrace) + kActivated);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "Alpha");
    EXPECT_TRUE(received[0].bytes == first);
    EXPECT_EQ(received[0].size, 300);
    EXPECT_EQ(received[0].sync, 7);

    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(TakeStderr(), kRestoreTrace);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].name, "Beta");
    EXPECT_TRUE(received[1].bytes == second);
    EXPECT_EQ(received[1].sync, -1);

    // The journal's end: nothing more is handed over, the command still
    // answers 0.
    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(TakeStderr(),
              std::string(kRestoreTrace) + "BBRecord error : line <</ROOT>\n> not matched \n");
    // The unmatched closing line was reported once, by the call before. Going on past the end
    // gives only the restore trace.
    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(TakeStderr(), kRestoreTrace);
    EXPECT_EQ(received.size(), 2u);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
}

// Without the communication library the replay entry cannot be found: the
// command traces and answers 0, and the journal is not read.
TEST(BBRecordCmd, ReplayWithoutCommunicationLibraryOnlyTraces) {
  // The test runs in two roles. The normal run prepares a library directory and a journal further
  // down, then starts this program again as "absent", which comes in here.
  if (SelfRole() == "absent") {
    ASSERT_FALSE(QELGetFunctionAddress("QELSysCommunication", "EventFromBBRecord").success)
        << "the communication library was found";
    QELRecord record(QELRecord::Replay);
    QELRecord::Install(&record);
    QELBBRecordCmd* command = QELBBRecordCmd::GetReplayBBRecordCmd();
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(TakeStderr(), CtorTrace(PointerText(command)));
    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(record.ReplayNext(command), 0);
    // Two restore traces and no activation report: neither call opened the journal.
    EXPECT_EQ(TakeStderr(), std::string(kRestoreTrace) + kRestoreTrace);
    // The first message is still the next one.
    char name[200] = {};
    // ReadMessageData takes the address of a pointer, which the array itself cannot provide. The
    // name goes into this buffer, while the bytes come back in an array that the test frees with
    // `delete[]`.
    char* namePointer = name;
    char* data = nullptr;
    int size = 0;
    int sync = 0;
    EXPECT_EQ(ReadMessageData(&namePointer, &data, &size, &sync), 0);
    EXPECT_STREQ(name, "Alpha");
    EXPECT_EQ(size, 2);
    EXPECT_EQ(sync, 7);
    delete[] data;
    // The activation report appears only now, so this was the first read of the journal.
    EXPECT_EQ(TakeStderr(), kActivated);
    // Without this return the child would go on into the normal role's part and start itself
    // again.
    return;
  }
  TempDir dir;
  const std::string lib = dir.Sub("lib");
  ASSERT_TRUE(CopyLibraries(
      lib, {reinterpret_cast<void*>(&QELGetEnv), reinterpret_cast<void*>(&BBRecordInits)}));
  const std::string replay = dir.Sub("replay");
  WriteFile(replay + "/" + kJournal,
            JournalHeader() + BBMessageText("Alpha", 7, "\x01\x02") + kRootEnd);
  // The loader reads LD_LIBRARY_PATH when a program starts, so the changed search path needs a
  // newly started process.
  const ChildOutcome outcome =
      RunSelf(dir, "absent", {{"LD_LIBRARY_PATH", lib}, {"QELRECORDREPLAY", replay}});
  QELREC_EXPECT_CHILD_OK(outcome);
}

}  // namespace
}  // namespace qelrec
