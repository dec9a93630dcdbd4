// Tests of the thread-message record command: its capture entry points
// through the record controller, ThrMsgRecordInits, and replay through the
// controller into a named thread message queue.
#include "QELThrMsgRecord.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "QELRecord.h"
#include "QELThrMessageQueue.h"
#include "RecordCmdTestSupport.h"
#include "RecordTestMessages.h"
#include "RecordTestSupport.h"

namespace qelrec {
namespace {

// The file name inside the directory that QELRECORDCAPTURE or QELRECORDREPLAY names; the tests
// append it to that directory to read or write the journal directly.
constexpr char kJournal[] = "ThrMsgRecord.xml";
// Both the environment variable that lets the journal become active and, by its presence beside a
// directory setting, part of every child run here that captures or replays.
constexpr char kGate[] = "QELThrMsgRecord";

const MessageFields kAlpha{"AlphaMsg", "AlphaLib", "\x01\x02", 3};
// The explicit length 3 keeps the zero byte in the middle; built from the bare literal, the string
// would stop after "\xa0". The version 65535, like 32768 below, lies above the signed 16-bit
// maximum of 32767.
const MessageFields kBeta{"BetaMsg", "BetaLib", std::string("\xa0\x00\xff", 3), 65535};
const MessageFields kGamma{"GammaMsg", "GammaLib", std::string(70, '\x5a'), 32768};

std::string MessageText(const MessageFields& m) {
  return ThrMessageText(m.className, m.loadName, m.bytes, m.version);
}

// ---------------------------------------------------------------------------
// Outside a capture run the entry points save nothing.

class ThrMsgRecordCmdOutsideCapture : public ::testing::TestWithParam<OutsideCaptureCase> {};

TEST_P(ThrMsgRecordCmdOutsideCapture, EntryPointsSaveNothing) {
  // The gate is set here, so a missing gate cannot be the reason that no journal appears.
  ExpectNothingSavedOutsideCapture(GetParam(), {{kGate, "1"}}, kJournal, [] {
    MessageSet set;
    set.Add(kAlpha);
    set.Add(kBeta);
    EXPECT_EQ(ThrMsgRecordLogWait(set.Array()[0], "Q"), 0);
    EXPECT_EQ(ThrMsgRecordMultipleLogWait(set.Array(), set.Count(), "Q"), 0);
    // A null array is refused with -1 even when nothing would be saved, whereas the valid calls
    // above give 0.
    EXPECT_EQ(ThrMsgRecordMultipleLogWait(nullptr, 1, "Q"), -1);
  });
}

INSTANTIATE_TEST_SUITE_P(Controllers, ThrMsgRecordCmdOutsideCapture,
                         ::testing::ValuesIn(kOutsideCaptureCases), CaseName());

// ---------------------------------------------------------------------------
// Saves in a capture run, in order: each save leaves the one command idle
// for the next.

struct SaveCase {
  const char* name;
  bool multiple;
  // Passes a null pointer in place of the set's array, while count still claims entries.
  bool nullArray;
  std::vector<std::optional<MessageFields>> entries;  // nullopt: a null entry
  // A single save takes no count, so its cases leave 0 here.
  std::int32_t count;                                 // for a multiple save
  const char* queue;                                  // may be null
  bool failStreaming;
  // This can be 0 while saveResult is -1: MultipleOfZero is accepted by the entry point and handed
  // to the controller, and fails in the command's save. The caller of the entry point does not
  // learn of that failure.
  int entryResult;     // what the entry point gives
  bool reachesRecord;  // the controller is called
  // Compared only when reachesRecord is true; for MultipleNullArray the 0 is a filler.
  int saveResult;      // what the command's SaveState gives
  // Standard error of this save alone, without the activation line, which the test strips from the
  // first output that starts with it.
  std::string err;
  std::string text;  // what the journal gains
};

// The order is part of the test. All cases run in one process against one journal, so the expected
// file is their texts joined in this order, and SingleAfterMultiple means something only after a
// multiple save has left its count behind.
std::vector<SaveCase> SaveCases() {
  return {
      {"SingleWithQueueName",
       false,
       false,
       {kAlpha},
       0,
       "Q",
       false,
       0,
       true,
       0,
       "",
       ThrStateLine("Q", 1) + MessageText(kAlpha) + kStateEnd},
      // The first save's copy of its name was released after that save.
      {"SingleWithNullQueueName",
       false,
       false,
       {kBeta},
       0,
       nullptr,
       false,
       0,
       true,
       0,
       "",
       ThrStateLine("(null)", 1) + MessageText(kBeta) + kStateEnd},
      {"Multiple",
       true,
       false,
       {kAlpha, kBeta},
       2,
       "Multi",
       false,
       0,
       true,
       0,
       "",
       ThrStateLine("Multi", 2) + MessageText(kAlpha) + MessageText(kBeta) + kStateEnd},
      // The count of the multiple save is left over, but not its array.
      {"SingleAfterMultiple",
       false,
       false,
       {kGamma},
       0,
       "Single",
       false,
       0,
       true,
       0,
       "",
       ThrStateLine("Single", 1) + MessageText(kGamma) + kStateEnd},
      {"MultipleOfOne",
       true,
       false,
       {kGamma},
       1,
       "One",
       false,
       0,
       true,
       0,
       "",
       ThrStateLine("One", 1) + MessageText(kGamma) + kStateEnd},
      {"MultipleOfZero", true, false, {kAlpha}, 0, "Zero", false, 0, true, -1, "", ""},
      {"MultipleWithNullEntry",
       true,
       false,
       {kAlpha, std::nullopt, kBeta},
       3,
       "Holes",
       false,
       0,
       true,
       0,
       "",
       ThrStateLine("Holes", 3) + MessageText(kAlpha) + MessageText(kBeta) + kStateEnd},
      {"SingleNullMessage", false, false, {std::nullopt}, 0, "NullMsg", false, 0, true, -1, "", ""},
      {"MultipleOfOneNullEntry",
       true,
       false,
       {std::nullopt},
       1,
       "NullOne",
       false,
       0,
       true,
       -1,
       "",
       ""},
      {"MultipleNullArray", true, true, {}, 2, "NoArray", false, -1, false, 0, "", ""},
      // The state's start line stays without its end; it reaches the file
      // when the journal is closed at exit.
      {"StreamingFails",
       false,
       false,
       {kAlpha},
       0,
       "Broken",
       true,
       0,
       true,
       -1,
       "WriteThrState(Broken): error while streaming data \n",
       ThrStateLine("Broken", 1)},
  };
}

TEST(ThrMsgRecordCmd, CaptureSavesEachStateThroughTheController) {
  const std::vector<SaveCase> cases = SaveCases();
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDCAPTURE", capture}, {kGate, "1"}}, [&] {
    WatchingRecord record(QELRecord::Capture, true);
    QELRecord::Install(&record);
    // Taken from the first save that reaches the controller, then compared by address with the
    // command of each later one.
    QELCommand* command = nullptr;
    // The activation line comes once per process, so it is cut off once; a second one would stay
    // in err and fail the comparison with c.err.
    bool activated = false;
    for (const SaveCase& c : cases) {
      SCOPED_TRACE(c.name);
      MessageSet set;
      for (const auto& entry : c.entries) {
        if (entry)
          set.Add(*entry, c.failStreaming);
        else
          set.AddNull();
      }
      const std::size_t savesBefore = record.saves.size();
      // A single save uses entry 0 and nothing else, which is why every single case lists exactly
      // one entry, null or not.
      const int result = c.multiple ? ThrMsgRecordMultipleLogWait(
                                          c.nullArray ? nullptr : set.Array(), c.count, c.queue)
                                    : ThrMsgRecordLogWait(set.Array()[0], c.queue);
      EXPECT_EQ(result, c.entryResult);
      std::string err = TakeStderr();
      if (!activated && err.starts_with(kActivated)) {
        err.erase(0, std::strlen(kActivated));
        activated = true;
      }
      EXPECT_EQ(err, c.err);
      // This has to be an assertion that stops the run, because back() below needs the save that
      // this case added.
      ASSERT_EQ(record.saves.size(), savesBefore + (c.reachesRecord ? 1 : 0));
      // Without a new save, back() would return the previous case's save and check it against the
      // wrong expectations.
      if (!c.reachesRecord) continue;
      const WatchingRecord::Save& save = record.saves.back();
      if (!command) command = save.command;
      EXPECT_EQ(save.command, command) << "one command serves every save";
      ExpectRecordCommandSave(save, "ThrMsgRecord");
      EXPECT_EQ(save.result, c.saveResult);
    }
    EXPECT_TRUE(activated);
  });
  // The file is read after the child has ended: closing the journal at exit writes the root's end
  // and brings out the lone start line of StreamingFails.
  QELREC_EXPECT_CHILD_OK(outcome);
  std::string expected = JournalHeader();
  for (const SaveCase& c : cases) expected += c.text;
  EXPECT_EQ(ReadFile(capture + "/" + kJournal), expected + kRootEnd);
}

// ---------------------------------------------------------------------------
// ThrMsgRecordInits

struct InitsCase {
  const char* name;
  // Whether a controller is installed before the first call. Without one, the record is still
  // built with the given mode and is installed by the test after that call.
  bool controller;
  QELRecord::Mode mode;
  int first;
};

class ThrMsgRecordCmdInits : public ::testing::TestWithParam<InitsCase> {};

// Each case needs a process of its own, since the first call's decision lasts for the process.
// With NoController the results run -1, 0, 0: the failure is reported once, and installing a
// controller afterwards does not bring it back.
TEST_P(ThrMsgRecordCmdInits, FirstCallDecidesLaterCallsGiveZero) {
  const InitsCase& c = GetParam();
  const ChildOutcome outcome = RunUnderController(c.mode, c.controller, [&](QELRecord& record) {
    EXPECT_EQ(ThrMsgRecordInits(), c.first);
    // A controller installed later changes nothing: the first call decided.
    QELRecord::Install(&record);
    EXPECT_EQ(ThrMsgRecordInits(), 0);
    EXPECT_EQ(ThrMsgRecordInits(), 0);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, "");
}

INSTANTIATE_TEST_SUITE_P(Runs, ThrMsgRecordCmdInits,
                         ::testing::Values(InitsCase{"NoController", false, QELRecord::Replay, -1},
                                           InitsCase{"Replay", true, QELRecord::Replay, 0},
                                           InitsCase{"Capture", true, QELRecord::Capture, 0}),
                         CaseName());

// The command that a save hands to the controller: the process's one
// record command.
QELCommand* CatchRecordCommand() {
  // The catcher is in Capture mode even when the run is a replay, because the entry points hand
  // nothing to a controller outside capture.
  WatchingRecord catcher(QELRecord::Capture, false);
  QELRecord* previous = QELRecord::GetMain();
  QELRecord::Install(&catcher);
  MessageSet set;
  set.Add(kAlpha);
  ThrMsgRecordLogWait(set.Array()[0], "Caught");
  // The catcher is a local object, so the previous controller must be put back before returning;
  // otherwise the installed pointer would outlive it.
  QELRecord::Install(previous);
  // Null unless exactly one save arrived, so callers assert on the result before using it.
  return catcher.saves.size() == 1 ? catcher.saves[0].command : nullptr;
}

TEST(ThrMsgRecordCmd, InitsInReplayMakesTheCommandThatServesEverySave) {
  const ChildOutcome outcome = RunUnderController(QELRecord::Replay, true, [](QELRecord&) {
    EXPECT_EQ(ThrMsgRecordInits(), 0);
    EXPECT_EQ(ThrMsgRecordInits(), 0);
    QELCommand* command = CatchRecordCommand();
    ASSERT_NE(command, nullptr);
    EXPECT_STREQ(command->GetName(), "ThrMsgRecord");
    EXPECT_EQ(command->GetFather(), QELCommandSelector::GetCommandSelectorInstance());
    // A second catch gives the same address, so the save did not make a command of its own.
    EXPECT_EQ(CatchRecordCommand(), command);
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, "");
}

// ---------------------------------------------------------------------------
// Replay: the controller's ReplayNext calls the command's RestoreState,
// which has the threading library read the next state and put its messages
// into the queue of that name.

TEST(ThrMsgRecordCmd, ReplayNextPutsEachStateIntoItsQueue) {
  TempDir dir;
  const std::string journalDir = dir.Sub("journal");
  const ChildOutcome captured =
      RunChild(dir, {{"QELRECORDCAPTURE", journalDir}, {kGate, "1"}}, [&] {
        QELRecord record(QELRecord::Capture);
        QELRecord::Install(&record);
        MessageSet set;
        set.Add(kAlpha);
        set.Add(kBeta);
        set.Add(kGamma);
        EXPECT_EQ(ThrMsgRecordLogWait(set.Array()[0], "ReplayQ"), 0);
        // Starting at the second entry with a count of 2 saves kBeta and kGamma and leaves out
        // kAlpha.
        EXPECT_EQ(ThrMsgRecordMultipleLogWait(set.Array() + 1, 2, "ReplayQ"), 0);
        // The replay below creates no queue of this name, which makes this state the undeliverable
        // one.
        EXPECT_EQ(ThrMsgRecordLogWait(set.Array()[0], "Elsewhere"), 0);
      });
  QELREC_EXPECT_CHILD_OK(captured);
  // Stops here if the capture went wrong, so that the replay runs on a journal whose text is
  // known.
  ASSERT_EQ(ReadFile(journalDir + "/" + kJournal),
            JournalHeader() + ThrStateLine("ReplayQ", 1) + MessageText(kAlpha) + kStateEnd +
                ThrStateLine("ReplayQ", 2) + MessageText(kBeta) + MessageText(kGamma) + kStateEnd +
                ThrStateLine("Elsewhere", 1) + MessageText(kAlpha) + kStateEnd + kRootEnd);

  // Replay needs a fresh process, because the journal settles between capture and replay once, at
  // its first use.
  const ChildOutcome replayed = RunChild(dir, {{"QELRECORDREPLAY", journalDir}, {kGate, "1"}}, [&] {
    QELRecord record(QELRecord::Replay);
    QELRecord::Install(&record);
    EXPECT_EQ(ThrMsgRecordInits(), 0);
    QELCommand* command = CatchRecordCommand();
    ASSERT_NE(command, nullptr);
    // The queue has to exist before ReplayNext, which finds it by name.
    QELThrMessageQueue queue("ReplayQ");

    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(TakeStderr(), kActivated);
    ASSERT_EQ(queue.Count(), 1);
    // Taking the first message also removes it: after this line the queue is empty, so the next
    // state's two messages bring the count to 2, not 3.
    ExpectMessage(queue.GetFirstMessage().GetPointer(), kAlpha);

    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(TakeStderr(), "");
    ASSERT_EQ(queue.Count(), 2);
    ExpectMessage(queue.GetFirstMessage().GetPointer(), kBeta);
    ExpectMessage(queue.GetFirstMessage().GetPointer(), kGamma);

    // The state is read in full before the missing queue is noticed. The read position therefore
    // moves past it, and the next call meets the root's end line.
    EXPECT_EQ(record.ReplayNext(command), -1);
    EXPECT_EQ(TakeStderr(), "ThrMsgReplayWait: no queue named <Elsewhere> \n");
    EXPECT_EQ(queue.Count(), 0);

    // The quoted line keeps its own line feed, hence the break before the closing bracket. Once
    // that line is consumed, the following call finds the end of the file and fails without a
    // message.
    EXPECT_EQ(record.ReplayNext(command), -1);
    EXPECT_EQ(TakeStderr(), "ThrMsgRecord error : line <</ROOT>\n> not matched \n");
    EXPECT_EQ(record.ReplayNext(command), -1);
    EXPECT_EQ(TakeStderr(), "");
    EXPECT_EQ(queue.Count(), 0);
  });
  QELREC_EXPECT_CHILD_OK(replayed);
}

// A journal cut after the last message of its last state: that state
// lacks only its "</STATE>" line, and its messages reach the queue all the
// same; the array that holds them is released.
TEST(ThrMsgRecordCmd, StateWithoutEndLineIsReplayedAndReleased) {
  TempDir dir;
  const std::string journalDir = dir.Sub("journal");
  // Written by hand with neither the state's end line nor the root's, as an interrupted capture
  // could leave it. The start line announces 2 messages and both are complete.
  WriteFile(journalDir + "/" + kJournal,
            JournalHeader() + ThrStateLine("CutQ", 2) + MessageText(kAlpha) + MessageText(kBeta));
  const ChildOutcome replayed = RunChild(dir, {{"QELRECORDREPLAY", journalDir}, {kGate, "1"}}, [&] {
    QELRecord record(QELRecord::Replay);
    QELRecord::Install(&record);
    EXPECT_EQ(ThrMsgRecordInits(), 0);
    QELCommand* command = CatchRecordCommand();
    ASSERT_NE(command, nullptr);
    QELThrMessageQueue queue("CutQ");

    // The missing end line is reported on standard error, yet the result is 0, since both
    // announced messages were read and delivered.
    EXPECT_EQ(record.ReplayNext(command), 0);
    EXPECT_EQ(TakeStderr(),
              std::string(kActivated) + "ThrMsgRecord error : failed reading </STATE> \n");
    ASSERT_EQ(queue.Count(), 2);
    ExpectMessage(queue.GetFirstMessage().GetPointer(), kAlpha);
    ExpectMessage(queue.GetFirstMessage().GetPointer(), kBeta);

    // The end of the file was already reached, so this call fails silently and does not repeat the
    // error.
    EXPECT_EQ(record.ReplayNext(command), -1);
    EXPECT_EQ(TakeStderr(), "");
  });
  QELREC_EXPECT_CHILD_OK(replayed);
}

}  // namespace
}  // namespace qelrec
