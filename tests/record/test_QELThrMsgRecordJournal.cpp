// Tests of the thread-message state journal, ThrMsgRecord.xml: activation
// from the environment, the exact text of the writer, the reader on intact
// and damaged journals (with LF and CR LF line ends), the journal after its
// exit handler, and a capture killed between two states.
#include "QELThrMsgRecord.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "RecordJournalTestSupport.h"
#include "RecordTestMessages.h"
#include "RecordTestSupport.h"

namespace qelrec {
namespace {

constexpr char kGate[] = "QELThrMsgRecord";

// A state as the journal keeps it: the queue name and its messages.
struct StateFields {
  std::string queue;
  std::vector<MessageFields> messages;
};

std::string MessageText(const MessageFields& m) {
  return ThrMessageText(m.className, m.loadName, m.bytes, m.version);
}

std::string StateText(const StateFields& s) {
  std::string text = ThrStateLine(s.queue, static_cast<int>(s.messages.size()));
  for (const MessageFields& m : s.messages) text += MessageText(m);
  return text + kStateEnd;
}

// One call of the exported reader, with every output preset to a value the
// reader would never write. The array and messages the reader hands over
// are this object's.
QELThrMessage* gUntouchedArray[1];

class StateReading {
 public:
  StateReading() = default;
  StateReading(const StateReading&) = delete;
  StateReading& operator=(const StateReading&) = delete;
  ~StateReading() {
    if (!MessagesUntouched() && _messages) {
      for (QELThrMessage** m = _messages; *m; ++m) (*m)->Release();
      std::free(_messages);
    }
  }

  int Next(bool withNameBuffer = true) {
    _result = ReadThrMsgState(withNameBuffer ? _name.Buffer() : nullptr, &_messages, &_count);
    return _result;
  }

  bool NameUntouched() const { return _name.Untouched(); }
  bool NameWithinDocumentedBuffer() const { return _name.UntouchedFrom(186); }
  std::string Name() const { return _name.Text(); }
  bool MessagesUntouched() const { return _messages == gUntouchedArray; }
  bool Untouched() const { return NameUntouched() && MessagesUntouched() && _count == kUntouched; }
  QELThrMessage** Messages() const { return _messages; }
  std::int32_t Count() const { return _count; }

 private:
  int _result = kUntouched;
  PresetName _name;
  QELThrMessage** _messages = gUntouchedArray;
  std::int32_t _count = kUntouched;
};

// The array holds exactly `expected`, then a null entry.
void ExpectMessages(QELThrMessage** messages, const std::vector<MessageFields>& expected) {
  ASSERT_NE(messages, nullptr);
  ASSERT_NE(messages, gUntouchedArray);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NE(messages[i], nullptr) << "entry " << i;
    ExpectMessage(messages[i], expected[i]);
  }
  EXPECT_EQ(messages[expected.size()], nullptr);
}

// The thread-message journal, as the shared scenarios see it.
struct Journal {
  using Item = StateFields;
  using Reading = StateReading;
  static constexpr const char* kFile = "ThrMsgRecord.xml";
  static constexpr const char* kName = "ThrMsgRecord";
  static constexpr const char* kUnit = "states";
  static constexpr int kFailed = -1;
  static constexpr bool kRootEndUntouched = true;

  // The journal is active only with the gate set, whatever its value.
  static Settings Gate() { return {{kGate, "1"}}; }
  static std::string Text(const StateFields& s) { return StateText(s); }
  // Writes a state through the exported writer.
  static int Write(const StateFields& state) {
    MessageSet set;
    for (const MessageFields& m : state.messages) set.Add(m);
    return WriteThrMsgState(state.queue.c_str(), set.Array(), set.Count());
  }
  static void ExpectRead(const StateFields& expected) {
    StateReading r;
    ASSERT_EQ(r.Next(), 0) << "reading " << expected.queue;
    EXPECT_EQ(r.Name(), expected.queue);
    EXPECT_EQ(r.Count(), static_cast<std::int32_t>(expected.messages.size()));
    ExpectMessages(r.Messages(), expected.messages);
  }
  static int CloseRoot() { return CloseThrMsgRoot(0); }
};

const MessageFields kAlpha{"AlphaMsg", "AlphaLib", "\x01\x02", 3};
const MessageFields kBeta{"BetaMsg", "BetaLib", std::string("\xa0\x00\xff", 3), 65535};
const MessageFields kGamma{"GammaMsg", "GammaLib", std::string(300, '\x5a'), 32768};

// ---------------------------------------------------------------------------
// Activation: decided once, at the first write or read, from the settings.

const ActivationCase kActivationCases[] = {
    {"NoSetting", [](const Dirs&) { return Settings{}; }, NoText, false, true, nullptr},
    {"GateWithoutDirectory",
     [](const Dirs&) {
       return Settings{{kGate, "1"}};
     },
     NoText, false, true, nullptr},
    {"CaptureWithoutGate",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}};
     },
     NoText, false, true, nullptr},
    {"CaptureWithGate",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}, {kGate, "1"}};
     },
     Activated, false, false, InCapture<Journal>},
    // Only the presence of the gate counts, not its value.
    {"GateWithEmptyValue",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}, {kGate, ""}};
     },
     Activated, false, false, InCapture<Journal>},
    {"CaptureWinsOverReplay",
     [](const Dirs& d) {
       return Settings{
           {"QELRECORDCAPTURE", d.capture}, {"QELRECORDREPLAY", d.replay}, {kGate, "1"}};
     },
     Activated, false, false, InCapture<Journal>},
    {"CaptureDirectoryWithTrailingSlash",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture + "/"}, {kGate, "1"}};
     },
     Activated, false, false, InCapture<Journal>},
    {"ReplayWithoutJournal",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.replay}, {kGate, "1"}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.replay); }, false, true, nullptr},
    {"CaptureDirectoryMissing",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.missing}, {kGate, "1"}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.missing); }, false, true, nullptr},
    {"ReplayDirectoryMissingWithTrailingSlash",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.missing + "/"}, {kGate, "1"}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.missing + "/"); }, false, true, nullptr},
    // A link planted under the journal's name in a directory that others
    // can write: a capture refuses it as a journal it cannot create.
    {"CaptureJournalIsALinkToAFile",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.linkedToFile}, {kGate, "1"}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.linkedToFile); }, false, true, nullptr},
    {"CaptureJournalIsALinkToNothing",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.linkedToNothing}, {kGate, "1"}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.linkedToNothing); }, false, true, nullptr},
    {"ReplayJournalIsALink",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.linkedToJournal}, {kGate, "1"}};
     },
     Activated, false, false, nullptr},
    {"DirectoryTooLong",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.tooLong}, {kGate, "1"}};
     },
     [](const Dirs&) { return std::string(kActivated) + "ThrMsgRecord error : "; }, true, true,
     nullptr},
};

class ThrMsgRecordJournalActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(ThrMsgRecordJournalActivation, DecidesOnceAndReportsOnce) {
  ExpectActivation<Journal>(GetParam(), {"First", {kAlpha}}, {"Second", {kBeta, kGamma}});
}

INSTANTIATE_TEST_SUITE_P(Settings, ThrMsgRecordJournalActivation,
                         ::testing::ValuesIn(kActivationCases), CaseName());

class ThrMsgRecordJournalShortHeader : public ::testing::TestWithParam<const char*> {};

// A replay journal without its two header lines: the check that opened it
// answers inactive, the later ones active, and reads then meet the end.
TEST_P(ThrMsgRecordJournalShortHeader, FirstReadGivesZeroThenReadsFail) {
  ExpectShortHeaderReads<Journal>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Header, ThrMsgRecordJournalShortHeader,
                         ::testing::ValuesIn(kShortHeaders));

// An inactive journal still streams every message and asks for its names
// and version; only the file output is left out.
TEST(ThrMsgRecordJournal, InactiveWriterStillStreamsEachMessage) {
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, {{"QELRECORDCAPTURE", capture}}, [&] {
    MessageSet set;
    ScriptedMessage* a = set.Add(kAlpha);
    set.AddNull();
    ScriptedMessage* b = set.Add(kBeta);
    EXPECT_EQ(WriteThrMsgState("Q", set.Array(), set.Count()), 0);
    for (ScriptedMessage* m : {a, b}) {
      EXPECT_EQ(m->streamCalls, 1);
      EXPECT_GE(m->classNameCalls, 1);
      EXPECT_GE(m->loadNameCalls, 1);
      EXPECT_EQ(m->versionCalls, 1);
    }
    MessageSet broken;
    broken.Add(kAlpha, true);
    EXPECT_EQ(WriteThrMsgState("Broken", broken.Array(), 1), -1);
    EXPECT_EQ(TakeStderr(), "WriteThrState(Broken): error while streaming data \n");
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_FALSE(Exists(JournalIn<Journal>(capture)));
}

// ---------------------------------------------------------------------------
// The writer's text, byte for byte.

struct WriterCase {
  const char* name;
  const char* queue;                                  // may be null
  std::vector<std::optional<MessageFields>> entries;  // nullopt: a null entry
  std::int32_t count;                                 // as given to the writer
  int failingEntry;                                   // streams with -1, or -1 for none
  int result;
  std::string err;
  std::string text;  // what the journal gains
  bool flushed;      // the text is in the file when the writer returns
};

std::vector<WriterCase> WriterCases() {
  const MessageFields ffffab{"Ff", "Lib", "\xff\xff\xab", 0};
  const MessageFields empty{"EmptyMsg", "Lib", "", 1};
  const MessageFields v32767{"V", "L", "\x10", 32767};
  return {
      {"TwoMessages",
       "Q2",
       {kAlpha, kBeta},
       2,
       -1,
       0,
       "",
       ThrStateLine("Q2", 2) + MessageText(kAlpha) + MessageText(kBeta) + kStateEnd,
       true},
      {"Example",
       "Ex",
       {MessageFields{"C", "L", "\x01\xab", 7}},
       1,
       -1,
       0,
       "",
       "<STATE qName=\"Ex \"  nb_elem=\"1\" >\n"
       "<MESSAGE classname=\"C \" loadname=\"L \" size=\"2\" version=\"7\" >\n"
       "<CONTENT  mess=\"01 ab \" />\n</MESSAGE>\n</STATE>\n",
       true},
      {"NullQueueName",
       nullptr,
       {kAlpha},
       1,
       -1,
       0,
       "",
       ThrStateLine("(null)", 1) + MessageText(kAlpha) + kStateEnd,
       true},
      {"NullEntriesCountedNotWritten",
       "Holes",
       {kAlpha, std::nullopt, kBeta},
       3,
       -1,
       0,
       "",
       ThrStateLine("Holes", 3) + MessageText(kAlpha) + MessageText(kBeta) + kStateEnd,
       true},
      {"SingleNullEntry", "Nothing", {std::nullopt}, 1, -1, -1, "", "", true},
      {"CountZero", "Zero", {kAlpha}, 0, -1, -1, "", "", true},
      {"CountNegative", "Negative", {kAlpha}, -1, -1, -1, "", "", true},
      {"ContentFfFfAb",
       "Bytes",
       {ffffab},
       1,
       -1,
       0,
       "",
       ThrStateLine("Bytes", 1) +
           "<MESSAGE classname=\"Ff \" loadname=\"Lib \" size=\"3\" version=\"0\" >\n"
           "<CONTENT  mess=\"ff ff ab \" />\n</MESSAGE>\n" +
           kStateEnd,
       true},
      {"VersionsPrintedSigned",
       "Versions",
       {kBeta, kGamma, v32767},
       3,
       -1,
       0,
       "",
       ThrStateLine("Versions", 3) + MessageText(kBeta) + MessageText(kGamma) +
           "<MESSAGE classname=\"V \" loadname=\"L \" size=\"1\" version=\"32767\" >\n"
           "<CONTENT  mess=\"10 \" />\n</MESSAGE>\n" +
           kStateEnd,
       true},
      {"EmptyContent",
       "Empty",
       {empty},
       1,
       -1,
       0,
       "",
       ThrStateLine("Empty", 1) +
           "<MESSAGE classname=\"EmptyMsg \" loadname=\"Lib \" size=\"0\" version=\"1\" >\n"
           "<CONTENT  mess=\"\" />\n</MESSAGE>\n" +
           kStateEnd,
       true},
      // The state stays without its end line; the later entries are lost.
      {"StreamingFailsAtSecondEntry",
       "Broken",
       {kAlpha, kBeta, kGamma},
       3,
       1,
       -1,
       "WriteThrState(Broken): error while streaming data \n",
       ThrStateLine("Broken", 3) + MessageText(kAlpha),
       true},
      // Nothing flushes the lone start line before the journal is closed.
      {"StreamingFailsAtOnlyEntry",
       nullptr,
       {kAlpha},
       1,
       0,
       -1,
       "WriteThrState((null)): error while streaming data \n",
       ThrStateLine("(null)", 1),
       false},
  };
}

TEST(ThrMsgRecordJournal, WriterTextIsExact) {
  const std::vector<WriterCase> cases = WriterCases();
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, CaptureIn<Journal>(capture), [&] {
    std::string expected = JournalHeader();
    for (std::size_t k = 0; k < cases.size(); ++k) {
      const WriterCase& c = cases[k];
      SCOPED_TRACE(c.name);
      MessageSet set;
      for (std::size_t i = 0; i < c.entries.size(); ++i) {
        if (c.entries[i])
          set.Add(*c.entries[i], static_cast<int>(i) == c.failingEntry);
        else
          set.AddNull();
      }
      EXPECT_EQ(WriteThrMsgState(c.queue, set.Array(), c.count), c.result);
      EXPECT_EQ(TakeStderr(), (k == 0 ? std::string(kActivated) : "") + c.err);
      expected += c.text;
      if (c.flushed) {
        EXPECT_TRUE(ReadFile(JournalIn<Journal>(capture)) == expected)
            << ReadFile(JournalIn<Journal>(capture));
      }
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  std::string expected = JournalHeader();
  for (const WriterCase& c : cases) expected += c.text;
  EXPECT_EQ(ReadFile(JournalIn<Journal>(capture)), expected + kRootEnd);
}

// ---------------------------------------------------------------------------
// The reader on journals written by hand, intact and damaged. Each case is
// a list of reads, in order, with what each must give: a failed read does
// not resynchronise, so the reads after a failure show where it stopped.

struct Step : ReadStep<Journal, Step> {
  bool withNameBuffer = true;
  std::optional<std::string> name;
  std::optional<std::int32_t> count;
  // What messages out must hold: untouched, null, or these messages.
  enum class Array { Untouched, Null, Messages } array = Array::Untouched;
  std::vector<MessageFields> messages;

  Step Name(const std::string& n) const {
    Step s = *this;
    s.name = n;
    return s;
  }
  Step Count(std::int32_t c) const {
    Step s = *this;
    s.count = c;
    return s;
  }
  Step NullArray() const {
    Step s = *this;
    s.array = Array::Null;
    return s;
  }
  Step Holding(const std::vector<MessageFields>& m) const {
    Step s = *this;
    s.array = Array::Messages;
    s.messages = m;
    return s;
  }
  Step WithoutNameBuffer() const {
    Step s = *this;
    s.withNameBuffer = false;
    return s;
  }
};

using ReaderCase = JournalReaderCase<Step>;

// The makers of failed steps, by their short names.
constexpr auto Fails = &Step::Fails;
constexpr auto FailsNaming = &Step::FailsNaming;
constexpr auto FailsAtEnd = &Step::FailsAtEnd;
constexpr auto LineNotMatched = &Step::LineNotMatched;

Step Intact(const StateFields& state) {
  return Step()
      .Name(state.queue)
      .Count(static_cast<std::int32_t>(state.messages.size()))
      .Holding(state.messages);
}

// A class whose factory gives no message.
constexpr char kNoMessageClass[] = "QELTestNoMessage";

std::vector<ReaderCase> ReaderCases() {
  const StateFields alpha{"Alpha", {kAlpha, kBeta}};
  const StateFields nullName{"(null)", {kGamma}};
  const StateFields next{"Next", {kAlpha}};
  const std::string nextText = StateText(next);
  const std::string content01 = ContentLine("\x01");
  const MessageFields noMessage{kNoMessageClass, "Lib", "\x01", 0};

  // Names as long as one line allows.
  const std::string queueAtLimit(kLineLimit - ThrStateLine("", 1).size(), 'q');
  const std::size_t messageRoom = kLineLimit - ThrMessageLine("", "", 1, 9).size();
  const MessageFields atLimit{std::string(messageRoom - 40, 'c'), std::string(40, 'l'), "\x09", 9};
  const StateFields limits{queueAtLimit, {atLimit}};
  const std::string queueOverLimit = queueAtLimit + "q";
  // The blank of the pattern matches none: the longest name a line can
  // carry comes after the shortest prefix, and fills the line.
  const std::string shortPrefixLine = "<STATEqName=\"" + std::string(186, 'q');
  // Numbers that do not fit their field, as the line gives them: one error
  // line that names the number, and the rest of the state is read as lines
  // that do not match.
  const std::string content = ContentLine(kAlpha.bytes);
  const auto countOutOfRange = [&](const char* name, const char* count) {
    return ReaderCase{name,
                      "<STATE qName=\"N \"  nb_elem=\"" + std::string(count) + "\" >\n" +
                          MessageText(kAlpha) + kStateEnd + nextText,
                      {FailsNaming(count),
                       LineNotMatched(ThrMessageLine(kAlpha.className, kAlpha.loadName, 2, 3)),
                       LineNotMatched(content), LineNotMatched("</MESSAGE>\n"),
                       LineNotMatched(kStateEnd), Intact(next)}};
  };
  const auto messageOutOfRange = [&](const char* name, const char* size, const char* version,
                                     const char* damaged) {
    return ReaderCase{name,
                      ThrStateLine("N", 1) + "<MESSAGE classname=\"" + kAlpha.className +
                          " \" loadname=\"" + kAlpha.loadName + " \" size=\"" + size +
                          "\" version=\"" + version + "\" >\n" + content + "</MESSAGE>\n" +
                          kStateEnd + nextText,
                      {FailsNaming(damaged).NullArray(), LineNotMatched(content),
                       LineNotMatched("</MESSAGE>\n"), LineNotMatched(kStateEnd), Intact(next)}};
  };
  return {
      {"IntactThenRootEnd",
       StateText(alpha) + StateText(nullName) + kRootEnd,
       {Intact(alpha), Intact(nullName), LineNotMatched("</ROOT>\n"), FailsAtEnd(), FailsAtEnd()}},
      {"NothingToRead", "", {FailsAtEnd(), FailsAtEnd()}},
      {"NullNameBufferDropsTheName",
       nextText + StateText(alpha),
       {Step().Count(1).Holding(next.messages).WithoutNameBuffer(), Intact(alpha)}},
      {"StateLineNotMatched",
       "<STATE qName=\"Bad \"  nb_elem=\"x\" >\n" + std::string(kStateEnd) + nextText,
       {LineNotMatched("<STATE qName=\"Bad \"  nb_elem=\"x\" >\n").Name("Bad"),
        LineNotMatched(kStateEnd), Intact(next)}},
      {"CountZero",
       ThrStateLine("Zero", 0) + kStateEnd + nextText,
       {Fails("").Name("Zero").Count(0), LineNotMatched(kStateEnd), Intact(next)}},
      {"CountNegative",
       ThrStateLine("Neg", -3) + kStateEnd + nextText,
       {FailsNaming("-3"), LineNotMatched(kStateEnd), Intact(next)}},
      {"NoMessageLine", ThrStateLine("M", 1), {Fails("").NullArray(), FailsAtEnd()}},
      {"MessageLineNotMatched",
       ThrStateLine("M", 1) +
           "<MESSAGE classname=\"C \" loadname=\"L \" size=\"x\" version=\"0\" >\n" + content01 +
           "</MESSAGE>\n" + kStateEnd + nextText,
       {LineNotMatched("<MESSAGE classname=\"C \" loadname=\"L \" size=\"x\" version=\"0\" >\n")
            .NullArray(),
        LineNotMatched(content01), LineNotMatched("</MESSAGE>\n"), LineNotMatched(kStateEnd),
        Intact(next)}},
      {"SizeZero",
       ThrStateLine("S", 1) + ThrMessageText("C", "L", "", 0) + kStateEnd + nextText,
       {Fails("ThrMsgRecord error : message size is 0 \n").NullArray(),
        LineNotMatched(ContentLine("")), LineNotMatched("</MESSAGE>\n"), LineNotMatched(kStateEnd),
        Intact(next)}},
      {"NegativeSize",
       ThrStateLine("S", 1) + ThrMessageLine("C", "L", -4, 0) + ContentLine("") + "</MESSAGE>\n" +
           kStateEnd + nextText,
       {FailsNaming("-4").NullArray(), LineNotMatched(ContentLine("")),
        LineNotMatched("</MESSAGE>\n"), LineNotMatched(kStateEnd), Intact(next)}},
      {"ContentPrefixMissing",
       ThrStateLine("P", 1) + ThrMessageLine("C", "L", 2, 0) + "01 02 \" />\n</MESSAGE>\n" +
           kStateEnd,
       {Fails("ThrMsgRecord error : <CONTENT mess= not matched \n").NullArray(),
        LineNotMatched("01 02 \" />\n"), LineNotMatched("</MESSAGE>\n")}},
      {"FewerContentBytes",
       ThrStateLine("F", 1) + ThrMessageLine("C", "L", 4, 0) +
           "<CONTENT  mess=\"01 02 \" />\n</MESSAGE>\n" + kStateEnd,
       {Fails("ThrMsgRecord error : binary message read size differs from declared size <4> \n")
            .NullArray(),
        LineNotMatched("\" />\n"), LineNotMatched("</MESSAGE>\n")}},
      {"ContentEndMissing",
       ThrStateLine("E", 1) + ThrMessageLine("C", "L", 2, 0) +
           "<CONTENT  mess=\"01 02 ;\n</MESSAGE>\n" + kStateEnd,
       {Fails("ThrMsgRecord error :  /> not matched \n").NullArray(), LineNotMatched(";\n"),
        LineNotMatched("</MESSAGE>\n")}},
      {"NoMessageEndLine",
       ThrStateLine("E", 1) + ThrMessageLine("C", "L", 2, 0) + ContentLine("\x01\x02"),
       {Fails("ThrMsgRecord error : failed reading <MESSAGE/> \n").NullArray(), FailsAtEnd()}},
      {"RebuildGivesNoMessage",
       ThrStateLine("R", 1) + MessageText(noMessage) + kStateEnd + nextText,
       {Fails("").NullArray(), LineNotMatched(kStateEnd), Intact(next)}},
      // The message rebuilt before the failure is not leaked.
      {"RebuildFailsAfterFirstMessage",
       ThrStateLine("R", 2) + MessageText(kAlpha) + MessageText(noMessage) + kStateEnd + nextText,
       {Fails("").NullArray(), LineNotMatched(kStateEnd), Intact(next)}},
      {"NoStateEndLine",
       ThrStateLine("End", 1) + MessageText(kAlpha),
       {Fails("ThrMsgRecord error : failed reading </STATE> \n")
            .Name("End")
            .Count(1)
            .Holding({kAlpha}),
        FailsAtEnd()}},
      // Written from three entries, the middle one null: the end line is
      // taken for the third message.
      {"NullEntryInWrittenState",
       ThrStateLine("Holes", 3) + MessageText(kAlpha) + MessageText(kBeta) + kStateEnd + nextText,
       {LineNotMatched(kStateEnd).NullArray(), Intact(next)}},
      // Upper-case digits, single digits, any white space between values.
      {"LenientContent",
       ThrStateLine("L", 1) + ThrMessageLine("C", "L", 4, 0) +
           "<CONTENT  mess=\"A0 f\n 0B\t1 \" />\n</MESSAGE>\n" + kStateEnd + nextText,
       {Intact({"L", {{"C", "L", "\xa0\x0f\x0b\x01", 0}}}), Intact(next)}},
      {"NamesAtLineLimit", StateText(limits) + nextText, {Intact(limits), Intact(next)}},
      // One more character: the line feed is taken for the MESSAGE line.
      {"QueueNameOverLineLimit",
       StateText({queueOverLimit, {kAlpha}}) + nextText,
       {LineNotMatched("\n").NullArray(),
        LineNotMatched(ThrMessageLine(kAlpha.className, kAlpha.loadName, 2, 3))}},
      {"LongestQueueNameIsCutToTheBuffer",
       shortPrefixLine + "\n" + nextText,
       {LineNotMatched(shortPrefixLine).Name(std::string(185, 'q')), LineNotMatched("\n"),
        Intact(next)}},
      // Numbers that do not fit their field are damage, not values to wrap.
      countOutOfRange("CountAboveIntIsDamage", "99999999999"),
      countOutOfRange("CountWrappingToOneIsDamage", "4294967297"),
      countOutOfRange("CountBelowIntIsDamage", "-2147483649"),
      messageOutOfRange("SizeAboveIntIsDamage", "4294967298", "3", "4294967298"),
      messageOutOfRange("SizeAboveLongLongIsDamage", "99999999999999999999999", "3",
                        "99999999999999999999999"),
      messageOutOfRange("VersionAboveShortIsDamage", "2", "70000", "70000"),
      messageOutOfRange("VersionBelowShortIsDamage", "2", "-32769", "-32769"),
  };
}

// One read against its step; `before` is what must come on standard error
// ahead of the step's own text.
void ExpectStep(const Step& step, bool crlf, const std::string& before) {
  StateReading r;
  EXPECT_EQ(r.Next(step.withNameBuffer), step.result);
  EXPECT_TRUE(r.NameWithinDocumentedBuffer()) << r.Name();
  ASSERT_NO_FATAL_FAILURE(ExpectReadErr<Journal>(crlf, before, step.errNaming, step.err));
  if (step.untouched) {
    EXPECT_TRUE(r.Untouched());
    return;
  }
  if (step.name) {
    EXPECT_EQ(r.Name(), *step.name);
  } else if (!step.withNameBuffer) {
    EXPECT_TRUE(r.NameUntouched()) << r.Name();
  }
  if (step.count) {
    EXPECT_EQ(r.Count(), *step.count);
  }
  switch (step.array) {
    case Step::Array::Untouched:
      EXPECT_TRUE(r.MessagesUntouched());
      break;
    case Step::Array::Null:
      EXPECT_EQ(r.Messages(), nullptr);
      break;
    case Step::Array::Messages:
      ExpectMessages(r.Messages(), step.messages);
      break;
  }
}

QELThrMessage* NoMessage(const char*, const char*, std::int32_t, unsigned short) {
  return nullptr;
}

void RegisterNoMessageFactory() {
  QELThrMessage_RegisterFactory(kNoMessageClass, &NoMessage);
}

class ThrMsgRecordJournalReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(ThrMsgRecordJournalReader, ReadsInOrder) {
  ExpectReadsInOrder<Journal>(GetParam(), &ExpectStep, &RegisterNoMessageFactory);
}

INSTANTIATE_TEST_SUITE_P(Journals, ThrMsgRecordJournalReader,
                         ::testing::ValuesIn(WithBothLineEnds(ReaderCases())), CaseName());

// ---------------------------------------------------------------------------
// Round trips: states written by a capture run and read back by a replay
// run, in other processes.

// `count` states of one to four messages: sizes from 1 byte to 64 KiB,
// every byte value, first bytes above 0x9f in every other message, every
// version, names up to the line limit.
std::vector<StateFields> RandomStates(unsigned seed, int count, const std::string& alphabet) {
  std::mt19937 rng(seed);
  std::vector<StateFields> states;
  int serial = 0;
  for (int s = 0; s < count; ++s) {
    const int messages = std::uniform_int_distribution<int>(1, 4)(rng);
    StateFields state;
    const std::size_t queueRoom = kLineLimit - ThrStateLine("", messages).size();
    const std::size_t queueLength =
        s % 3 == 0 ? queueRoom : std::uniform_int_distribution<std::size_t>(1, queueRoom)(rng);
    state.queue = RandomName(rng, queueLength, alphabet);
    for (int m = 0; m < messages; ++m, ++serial) {
      const std::size_t size = RandomSize(rng, serial);
      auto version = static_cast<unsigned short>(std::uniform_int_distribution<int>(0, 65535)(rng));
      if (serial == 2) version = 65535;
      if (serial == 3) version = 32768;
      if (serial == 4) version = 0;
      const std::size_t room =
          kLineLimit - ThrMessageLine("", "", static_cast<int>(size), version).size();
      const std::size_t total =
          serial % 4 == 0 ? room : std::uniform_int_distribution<std::size_t>(2, room)(rng);
      const std::size_t classLength = std::uniform_int_distribution<std::size_t>(1, total - 1)(rng);
      state.messages.push_back({RandomName(rng, classLength, alphabet),
                                RandomName(rng, total - classLength, alphabet),
                                RandomBytes(rng, size, serial % 2 == 0), version});
    }
    states.push_back(std::move(state));
  }
  return states;
}

class ThrMsgRecordJournalRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ThrMsgRecordJournalRoundTrip, ReplayReadsWhatCaptureWrote) {
  const RoundTripCase& c = GetParam();
  ExpectRoundTrip<Journal>(RandomStates(c.seed, c.count, AlphabetOf(c)));
}

INSTANTIATE_TEST_SUITE_P(Random, ThrMsgRecordJournalRoundTrip,
                         ::testing::Values(RoundTripCase{"PrintableNames", 4242u, 16, false},
                                           RoundTripCase{"XmlSafeNames", 31u, 16, true}),
                         CaseName());

TEST(ThrMsgRecordJournal, ClosedJournalIsWellFormedXml) {
  if (!XmllintAvailable()) GTEST_SKIP() << "xmllint is not installed";
  std::vector<StateFields> states = RandomStates(8u, 6, XmlSafeAlphabet());
  states.push_back({"EmptyContent", {{"EmptyMsg", "Lib", "", 0}}});
  ExpectClosedJournalIsWellFormedXml<Journal>(states);
}

// ---------------------------------------------------------------------------
// The journal after a replay write, and after its exit handler.

TEST(ThrMsgRecordJournal, WriteDuringReplayChangesNothing) {
  ExpectWriteDuringReplayChangesNothing<Journal>({"First", {kAlpha}}, {"Second", {kBeta, kGamma}},
                                                 {"Intruder", {kGamma}});
}

TEST(ThrMsgRecordJournal, CaptureClosedByExitHandlerIsNotTouchedAgain) {
  ExpectCaptureClosedByExitHandlerIsNotTouchedAgain<Journal>({"First", {kAlpha}},
                                                             {"Late", {kBeta}});
}

TEST(ThrMsgRecordJournal, ReplayClosedByExitHandlerIsNotTouchedAgain) {
  const StateFields first{"First", {kAlpha}};
  ExpectReplayClosedByExitHandlerIsNotTouchedAgain<Journal>(first, first);
}

// ---------------------------------------------------------------------------
// A capture run killed between two states keeps every state it wrote.

TEST(ThrMsgRecordJournal, CaptureKilledAfterNStatesKeepsExactlyThem) {
  constexpr int kKept = 4;
  ExpectKilledCaptureKeepsExactly<Journal>(RandomStates(123u, kKept + 3, PrintableAlphabet()),
                                           kKept);
}

}  // namespace
}  // namespace qelrec
