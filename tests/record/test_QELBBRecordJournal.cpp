// Tests of the backbone message journal, BBRecord.xml: activation from the
// environment, the exact text of the writer, the reader on intact and
// damaged journals (with LF and CR LF line ends), the journal after its
// exit handler, and a capture killed between two messages.
#include "QELBBRecordCmd.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "QELSanitizers.h"
#include "RecordJournalTestSupport.h"
#include "RecordTestSupport.h"

namespace qelrec {
namespace {

struct Message {
  std::string name;
  int sync = 0;
  std::string bytes;
};

// One call of the exported reader, with every output preset to a value
// that the reader would never write, so that a test sees what it touched.
// The data buffer, once the reader has made one, is this object's.
char gUntouchedData[1];

class Reading {
 public:
  Reading() = default;
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
  ~Reading() {
    if (_data != gUntouchedData) delete[] _data;
  }

  HRESULT Next() {
    char* name = _name.Buffer();
    _result = ReadMessageData(&name, &_data, &_size, &_sync);
    return _result;
  }

  bool NameUntouched() const { return _name.Untouched(); }
  bool NameWithinDocumentedBuffer() const { return _name.UntouchedFrom(180); }
  std::string Name() const { return _name.Text(); }
  bool DataUntouched() const { return _data == gUntouchedData; }
  bool DataNull() const { return _data == nullptr; }
  bool Untouched() const {
    return NameUntouched() && DataUntouched() && _size == kUntouched && _sync == kUntouched;
  }
  // The first `count` bytes of the buffer the reader made.
  std::string Bytes(std::size_t count) const {
    return DataUntouched() || !_data ? std::string() : std::string(_data, count);
  }
  int Size() const { return _size; }
  int Sync() const { return _sync; }

 private:
  HRESULT _result = kUntouched;
  PresetName _name;
  char* _data = gUntouchedData;
  int _size = kUntouched;
  int _sync = kUntouched;
};

// The backbone journal, as the shared scenarios see it.
struct Journal {
  using Item = Message;
  using Reading = qelrec::Reading;
  static constexpr const char* kFile = "BBRecord.xml";
  static constexpr const char* kName = "BBRecord";
  static constexpr const char* kUnit = "messages";
  static constexpr int kFailed = E_FAIL;
  // The reader may fill in outputs before it fails at the root end line.
  static constexpr bool kRootEndUntouched = false;

  static Settings Gate() { return {}; }
  static std::string Text(const Message& m) { return BBMessageText(m.name, m.sync, m.bytes); }
  // Writes through the exported writer; the writer only reads its buffers.
  static HRESULT Write(Message m) {
    return SaveMessageData(m.name.data(), m.bytes.data(), static_cast<int>(m.bytes.size()), m.sync);
  }
  // Reads one message and checks it against `expected`, which was written
  // intact.
  static void ExpectRead(const Message& expected) {
    Reading r;
    ASSERT_EQ(r.Next(), 0) << "reading " << expected.name;
    EXPECT_EQ(r.Name(), expected.name);
    EXPECT_EQ(r.Sync(), expected.sync);
    ASSERT_EQ(r.Size(), static_cast<int>(expected.bytes.size())) << expected.name;
    EXPECT_TRUE(r.Bytes(expected.bytes.size()) == expected.bytes) << "bytes of " << expected.name;
  }
  static int CloseRoot() { return ::CloseRoot(0); }
};

// The longest name whose message line, line feed included, is read in one
// piece.
std::string NameAtLineLimit(int sync, int size) {
  return std::string(kLineLimit - BBMessageLine("", sync, size).size(), 'N');
}

// ---------------------------------------------------------------------------
// Activation: decided once, at the first write or read, from the settings.

const ActivationCase kActivationCases[] = {
    {"NoSetting", [](const Dirs&) { return Settings{}; }, NoText, false, true, nullptr},
    {"CaptureOnly",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}};
     },
     Activated, false, false, InCapture<Journal>},
    {"CaptureWinsOverReplay",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture}, {"QELRECORDREPLAY", d.replay}};
     },
     Activated, false, false, InCapture<Journal>},
    {"CaptureDirectoryWithTrailingSlash",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.capture + "/"}};
     },
     Activated, false, false, InCapture<Journal>},
    {"ReplayWithoutJournal",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.replay}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.replay); }, false, true, nullptr},
    {"CaptureDirectoryMissing",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.missing}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.missing); }, false, true, nullptr},
    {"ReplayDirectoryMissingWithTrailingSlash",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.missing + "/"}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.missing + "/"); }, false, true, nullptr},
    // A link planted under the journal's name in a directory that others
    // can write: a capture refuses it as a journal it cannot create.
    {"CaptureJournalIsALinkToAFile",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.linkedToFile}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.linkedToFile); }, false, true, nullptr},
    {"CaptureJournalIsALinkToNothing",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.linkedToNothing}};
     },
     [](const Dirs& d) { return CannotOpen<Journal>(d.linkedToNothing); }, false, true, nullptr},
    {"ReplayJournalIsALink",
     [](const Dirs& d) {
       return Settings{{"QELRECORDREPLAY", d.linkedToJournal}};
     },
     Activated, false, false, nullptr},
    {"DirectoryTooLong",
     [](const Dirs& d) {
       return Settings{{"QELRECORDCAPTURE", d.tooLong}};
     },
     [](const Dirs&) { return std::string(kActivated) + "BBRecord error : "; }, true, true,
     nullptr},
};

class BBRecordJournalActivation : public ::testing::TestWithParam<ActivationCase> {};

TEST_P(BBRecordJournalActivation, DecidesOnceAndReportsOnce) {
  ExpectActivation<Journal>(GetParam(), {"First", 3, "\x01\x02\x03"},
                            {"Second", -4, std::string("\xa0\x00", 2)});
}

INSTANTIATE_TEST_SUITE_P(Settings, BBRecordJournalActivation, ::testing::ValuesIn(kActivationCases),
                         CaseName());

// A replay journal without its two header lines: the check that opened it
// answers inactive, the later ones active, and reads then meet the end.
class BBRecordJournalShortHeader : public ::testing::TestWithParam<const char*> {};

TEST_P(BBRecordJournalShortHeader, FirstReadGivesZeroThenReadsFail) {
  ExpectShortHeaderReads<Journal>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Header, BBRecordJournalShortHeader, ::testing::ValuesIn(kShortHeaders));

// ---------------------------------------------------------------------------
// The writer's text, byte for byte.

struct WriterCase {
  const char* name;
  std::string className;
  std::string bytes;
  int size;  // as given to the writer
  int sync;
  bool nullData;
  std::string text;  // what the journal must gain
};

std::vector<WriterCase> WriterCases() {
  std::string everyByte;
  for (int b = 0; b < 256; ++b) everyByte += static_cast<char>(b);
  return {
      {"TwoBytes", "Cls", "\x01\xab", 2, 0, false,
       "<MESSAGE classname=\"Cls \" sync=\"0\" size=\"2\" >\n<CONTENT  mess=\"01 ab \" />\n"
       "</MESSAGE>\n"},
      {"EveryByteValue", "All", everyByte, 256, 7, false, BBMessageText("All", 7, everyByte)},
      {"SyncBeforeSize", "S", std::string("\x00\xff\x10", 3), 3, -12, false,
       "<MESSAGE classname=\"S \" sync=\"-12\" size=\"3\" >\n<CONTENT  mess=\"00 ff 10 \" />\n"
       "</MESSAGE>\n"},
      {"SizeZero", "Empty", "", 0, 1, false,
       "<MESSAGE classname=\"Empty \" sync=\"1\" size=\"0\" >\n<CONTENT  mess=\"\" />\n"
       "</MESSAGE>\n"},
      {"NameWrittenUnchanged", "a <b> & \"c\"", "\x7f", 1, 0, false,
       "<MESSAGE classname=\"a <b> & \"c\" \" sync=\"0\" size=\"1\" >\n<CONTENT  mess=\"7f \" />\n"
       "</MESSAGE>\n"},
      // A negative size reads no data: the data pointer is null here.
      {"NegativeSizeWritesNoBytes", "Neg", "", -3, 0, true,
       "<MESSAGE classname=\"Neg \" sync=\"0\" size=\"-3\" >\n<CONTENT  mess=\"\" />\n"
       "</MESSAGE>\n"},
  };
}

TEST(BBRecordJournal, WriterTextIsExact) {
  std::vector<WriterCase> cases = WriterCases();
  TempDir dir;
  const std::string capture = dir.Sub("capture");
  const ChildOutcome outcome = RunChild(dir, CaptureIn<Journal>(capture), [&] {
    for (WriterCase& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(SaveMessageData(c.className.data(), c.nullData ? nullptr : c.bytes.data(), c.size,
                                c.sync),
                0);
      // Each message is in the file when the writer returns.
      const std::string journal = ReadFile(JournalIn<Journal>(capture));
      EXPECT_TRUE(journal.ends_with(c.text)) << journal;
    }
  });
  QELREC_EXPECT_CHILD_OK(outcome);
  EXPECT_EQ(outcome.err, kActivated);
  std::string expected = JournalHeader();
  for (const WriterCase& c : cases) expected += c.text;
  EXPECT_EQ(ReadFile(JournalIn<Journal>(capture)), expected + kRootEnd);
}

// ---------------------------------------------------------------------------
// The reader on journals written by hand, intact and damaged. Each case is
// a list of reads, in order, with what each must give: a failed read does
// not resynchronise, so the reads after a failure show where it stopped.

struct Step : ReadStep<Journal, Step> {
  // What the data argument must hold: untouched, null, or a buffer that
  // holds `bytes`.
  enum class Data { Untouched, Null, Buffer } data = Data::Untouched;
  std::string bytes;
  std::optional<std::string> name;
  std::optional<int> size;
  std::optional<int> sync;

  Step Buffer(const std::string& b) const {
    Step s = *this;
    s.data = Data::Buffer;
    s.bytes = b;
    return s;
  }
  // The read stopped before the content was complete: no buffer.
  Step NoBuffer() const {
    Step s = *this;
    s.data = Data::Null;
    return s;
  }
  Step Fields(const std::string& n, int z, int y) const {
    Step s = *this;
    s.name = n;
    s.size = z;
    s.sync = y;
    return s;
  }
};

using ReaderCase = JournalReaderCase<Step>;

// The makers of failed steps, by their short names.
constexpr auto Fails = &Step::Fails;
constexpr auto FailsNaming = &Step::FailsNaming;
constexpr auto FailsAtEnd = &Step::FailsAtEnd;
constexpr auto LineNotMatched = &Step::LineNotMatched;

Step Intact(const std::string& name, int sync, const std::string& bytes) {
  return Step().Buffer(bytes).Fields(name, static_cast<int>(bytes.size()), sync);
}

// A damaged size in a journal of 154 bytes: the message asks for 2 GiB
// and holds two bytes.
ReaderCase DamagedSizeCase() {
  return {
      "DamagedSizeOfTwoGiB",
      BBMessageLine("DamagedMsg", 0, INT_MAX) + ContentLine("\x01\x02") + "</MESSAGE>\n" + kRootEnd,
      {Fails("BBRecord error : binary message read size differs from declared size "
             "<2147483647> \n")
           .NoBuffer(),
       LineNotMatched("\" />\n"), LineNotMatched("</MESSAGE>\n"), LineNotMatched("</ROOT>\n"),
       FailsAtEnd()}};
}

std::vector<ReaderCase> ReaderCases() {
  const std::string alphaBytes("\x01\x02", 2);
  const std::string betaBytes("\xa0\xff\x00", 3);
  const std::string next = BBMessageText("Next", 9, "\x05");
  const std::string atLimit = NameAtLineLimit(0, 1);
  const std::string overLimit = atLimit + "N";
  const std::string overLine = BBMessageLine(overLimit, 0, 1);
  const std::string content01 = ContentLine("\x01");
  // The blank of the pattern matches none: the longest name a line can
  // carry comes after the shortest prefix, and fills the line.
  const std::string shortPrefixLine = "<MESSAGEclassname=\"" + std::string(180, 'n');
  Step longestName = LineNotMatched(shortPrefixLine);
  longestName.name = std::string(179, 'n');
  // A message whose sync or size, as the line gives them, does not fit an
  // int: one error line that names the `damaged` one, and the rest of the
  // message is read as lines that do not match.
  const auto outOfRange = [&](const char* name, const char* sync, const char* size,
                              const char* damaged) {
    return ReaderCase{name,
                      "<MESSAGE classname=\"R \" sync=\"" + std::string(sync) + "\" size=\"" +
                          size + "\" >\n" + content01 + "</MESSAGE>\n" + next,
                      {FailsNaming(damaged), LineNotMatched(content01),
                       LineNotMatched("</MESSAGE>\n"), Intact("Next", 9, "\x05")}};
  };
  return {
      {"IntactThenRootEnd",
       BBMessageText("Alpha", 0, alphaBytes) + BBMessageText("Beta", -3, betaBytes) + kRootEnd,
       {Intact("Alpha", 0, alphaBytes), Intact("Beta", -3, betaBytes), LineNotMatched("</ROOT>\n"),
        FailsAtEnd(), FailsAtEnd()}},
      {"NothingToRead", "", {FailsAtEnd(), FailsAtEnd()}},
      {"MessageLineNotMatched",
       "<MESSAGE classname=\"Bad \" sync=\"x\" size=\"1\" >\n" + content01 + "</MESSAGE>\n" + next,
       {LineNotMatched("<MESSAGE classname=\"Bad \" sync=\"x\" size=\"1\" >\n"),
        LineNotMatched(content01), LineNotMatched("</MESSAGE>\n"), Intact("Next", 9, "\x05")}},
      {"NameWithBlank",
       BBMessageText("two words", 0, "\x01") + next,
       {LineNotMatched(BBMessageLine("two words", 0, 1)), LineNotMatched(content01),
        LineNotMatched("</MESSAGE>\n"), Intact("Next", 9, "\x05")}},
      {"SizeZero",
       BBMessageText("Empty", 4, "") + next,
       {Fails("BBRecord error : message size is 0 \n").Fields("Empty", 0, 4),
        LineNotMatched(ContentLine("")), LineNotMatched("</MESSAGE>\n"),
        Intact("Next", 9, "\x05")}},
      {"NegativeSize",
       BBMessageLine("Neg", 0, -5) + ContentLine("") + "</MESSAGE>\n" + next,
       {FailsNaming("-5"), LineNotMatched(ContentLine("")), LineNotMatched("</MESSAGE>\n"),
        Intact("Next", 9, "\x05")}},
      {"ContentPrefixAbsent",
       BBMessageLine("P", 0, 2) + "01 02 \" />\n</MESSAGE>\n",
       {Fails("BBRecord error : <CONTENT mess= not matched \n").NoBuffer(),
        LineNotMatched("01 02 \" />\n"), LineNotMatched("</MESSAGE>\n"), FailsAtEnd()}},
      {"FewerValuesThanDeclared",
       BBMessageLine("F", 0, 4) + "<CONTENT  mess=\"01 02 \" />\n</MESSAGE>\n",
       {Fails("BBRecord error : binary message read size differs from declared size <4> \n")
            .NoBuffer(),
        LineNotMatched("\" />\n"), LineNotMatched("</MESSAGE>\n"), FailsAtEnd()}},
      {"ClosingRunAbsent",
       BBMessageLine("C", 0, 2) + "<CONTENT  mess=\"01 02 ;\n</MESSAGE>\n",
       {Fails("BBRecord error :  /> not matched \n").Buffer("\x01\x02"), LineNotMatched(";\n"),
        LineNotMatched("</MESSAGE>\n"), FailsAtEnd()}},
      {"ClosingLineMissing",
       BBMessageLine("M", 0, 2) + ContentLine("\x01\x02"),
       {Fails("BBRecord error : failed reading <MESSAGE/> \n").Buffer("\x01\x02"), FailsAtEnd()}},
      // Upper-case digits, single digits, any white space between values.
      {"LenientContent",
       BBMessageLine("L", 0, 4) + "<CONTENT  mess=\"A0 f\n 0B\t1 \" />\n</MESSAGE>\n" + next,
       {Intact("L", 0, "\xa0\x0f\x0b\x01"), Intact("Next", 9, "\x05")}},
      {"PrefixEndsBeforeFirstDigit",
       BBMessageLine("Q", 0, 2) + "<CONTENT mess=01 02 \" />\n</MESSAGE>\n" + next,
       {Intact("Q", 0, "\x01\x02"), Intact("Next", 9, "\x05")}},
      {"NameAtLineLimit",
       BBMessageText(atLimit, 0, "\x01") + next,
       {Intact(atLimit, 0, "\x01"), Intact("Next", 9, "\x05")}},
      // One more character: the line feed is left for the next read.
      {"NameOverLineLimit",
       BBMessageText(overLimit, 0, "\x01") + next,
       {Fails("BBRecord error : <CONTENT mess= not matched \n").NoBuffer(), LineNotMatched("\n"),
        LineNotMatched(content01), LineNotMatched("</MESSAGE>\n"), Intact("Next", 9, "\x05")}},
      {"LongestNameIsCutToTheBuffer",
       shortPrefixLine + "\n" + next,
       {longestName, LineNotMatched("\n"), Intact("Next", 9, "\x05")}},
      DamagedSizeCase(),
      // Numbers that do not fit their field are damage, not values to wrap.
      outOfRange("SizeAboveIntIsDamage", "0", "4294967300", "4294967300"),
      outOfRange("SizeWrappingToZeroIsDamage", "0", "4294967296", "4294967296"),
      outOfRange("SizeWrappingToNegativeIsDamage", "0", "-4294967297", "-4294967297"),
      outOfRange("SizeAboveLongLongIsDamage", "0", "99999999999999999999999",
                 "99999999999999999999999"),
      outOfRange("SyncAboveIntIsDamage", "2147483648", "1", "2147483648"),
      outOfRange("SyncBelowIntIsDamage", "-2147483649", "1", "-2147483649"),
  };
}

// One read against its step; `before` is what must come on standard error
// ahead of the step's own text.
void ExpectStep(const Step& step, bool crlf, const std::string& before) {
  Reading r;
  EXPECT_EQ(r.Next(), step.result);
  EXPECT_TRUE(r.NameWithinDocumentedBuffer()) << r.Name();
  ASSERT_NO_FATAL_FAILURE(ExpectReadErr<Journal>(crlf, before, step.errNaming, step.err));
  if (step.untouched) {
    EXPECT_TRUE(r.Untouched());
    return;
  }
  switch (step.data) {
    case Step::Data::Untouched:
      EXPECT_TRUE(r.DataUntouched());
      break;
    case Step::Data::Null:
      EXPECT_TRUE(r.DataNull());
      break;
    case Step::Data::Buffer:
      ASSERT_FALSE(r.DataUntouched() || r.DataNull());
      EXPECT_TRUE(r.Bytes(step.bytes.size()) == step.bytes);
      break;
  }
  if (step.name) {
    EXPECT_EQ(r.Name(), *step.name);
  }
  if (step.size) {
    EXPECT_EQ(r.Size(), *step.size);
  }
  if (step.sync) {
    EXPECT_EQ(r.Sync(), *step.sync);
  }
}

class BBRecordJournalReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(BBRecordJournalReader, ReadsInOrder) {
  ExpectReadsInOrder<Journal>(GetParam(), &ExpectStep);
}

INSTANTIATE_TEST_SUITE_P(Journals, BBRecordJournalReader,
                         ::testing::ValuesIn(WithBothLineEnds(ReaderCases())), CaseName());

// Bounds this process's address space to what it maps now and 256 MiB
// more, far below the 2 GiB that a damaged size asks for.
void BoundAddressSpace() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(statm, nullptr);
  unsigned long pages = 0;
  const int got = std::fscanf(statm, "%lu", &pages);
  std::fclose(statm);
  ASSERT_EQ(got, 1);
  const rlim_t bound = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
  const rlimit limit{bound, bound};
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
}

// The reader allocates with what it reads, not with the size a damaged
// journal declares: under an address space far smaller than that size,
// the 154-byte journal reads exactly as its case in the table says.
TEST(BBRecordJournal, DamagedSizeDoesNotDriveTheAllocation) {
  // Sanitizers reserve address space far beyond what they use.
  if (QEL_UNDER_ASAN || QEL_UNDER_TSAN)
    GTEST_SKIP() << "sanitizers reserve far more address space than the bound";
  ExpectReadsInOrder<Journal>(DamagedSizeCase(), &ExpectStep, &BoundAddressSpace);
}

// ---------------------------------------------------------------------------
// Round trips: messages written by a capture run and read back by a replay
// run, in other processes.

// `count` messages: sizes from 1 byte to 64 KiB, every byte value, first
// bytes above 0x9f in every other message, names up to the line limit.
std::vector<Message> RandomMessages(unsigned seed, int count, const std::string& alphabet) {
  std::mt19937 rng(seed);
  std::vector<Message> messages;
  for (int i = 0; i < count; ++i) {
    const std::size_t size = RandomSize(rng, i);
    int sync = std::uniform_int_distribution<int>(-100000, 100000)(rng);
    if (i == 2) sync = INT_MIN;
    if (i == 3) sync = INT_MAX;
    const std::size_t limit = NameAtLineLimit(sync, static_cast<int>(size)).size();
    const std::size_t length =
        i % 4 == 0 ? limit : std::uniform_int_distribution<std::size_t>(1, limit)(rng);
    messages.push_back(
        {RandomName(rng, length, alphabet), sync, RandomBytes(rng, size, i % 2 == 0)});
  }
  return messages;
}

class BBRecordJournalRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(BBRecordJournalRoundTrip, ReplayReadsWhatCaptureWrote) {
  const RoundTripCase& c = GetParam();
  ExpectRoundTrip<Journal>(RandomMessages(c.seed, c.count, AlphabetOf(c)));
}

INSTANTIATE_TEST_SUITE_P(Random, BBRecordJournalRoundTrip,
                         ::testing::Values(RoundTripCase{"PrintableNames", 20240601u, 40, false},
                                           RoundTripCase{"XmlSafeNames", 77u, 40, true}),
                         CaseName());

TEST(BBRecordJournal, ClosedJournalIsWellFormedXml) {
  if (!XmllintAvailable()) GTEST_SKIP() << "xmllint is not installed";
  std::vector<Message> messages = RandomMessages(5u, 12, XmlSafeAlphabet());
  messages.push_back({"EmptyMessage", 0, ""});
  ExpectClosedJournalIsWellFormedXml<Journal>(messages);
}

// ---------------------------------------------------------------------------
// The journal after a replay write, and after its exit handler.

TEST(BBRecordJournal, WriteDuringReplayChangesNothing) {
  ExpectWriteDuringReplayChangesNothing<Journal>({"First", 1, "\x10\x20"}, {"Second", 2, "\xfe"},
                                                 {"Intruder", 3, "\x01\x02\x03"});
}

TEST(BBRecordJournal, CaptureClosedByExitHandlerIsNotTouchedAgain) {
  ExpectCaptureClosedByExitHandlerIsNotTouchedAgain<Journal>({"First", 1, "\x10\x20"},
                                                             {"Late", 2, "\x01"});
}

TEST(BBRecordJournal, ReplayClosedByExitHandlerIsNotTouchedAgain) {
  ExpectReplayClosedByExitHandlerIsNotTouchedAgain<Journal>({"First", 1, "\x10\x20"},
                                                            {"Second", 2, "\xfe"});
}

// ---------------------------------------------------------------------------
// A capture run killed between two messages keeps every message it wrote.

TEST(BBRecordJournal, CaptureKilledAfterNMessagesKeepsExactlyThem) {
  constexpr int kKept = 5;
  ExpectKilledCaptureKeepsExactly<Journal>(RandomMessages(99u, kKept + 3, PrintableAlphabet()),
                                           kKept);
}

}  // namespace
}  // namespace qelrec
